// Distorts or undistorts an image through a lens model of the core (Tavik::LensModel). The display
// window stays; the data window becomes the region the lens mapping covers. The lens model is
// evaluated once per output pixel, in begin, into a table of source positions, which the op keeps for
// its next run: while the model's name and parameter values, the input's display and data windows
// and the mode stay the same, the table is used again without evaluating the model (a model's mapping
// must depend on its parameters alone, as LensModel requires).
#pragma once

#include "Tavik/LensModel.h"
#include "Tavik/ObjectParameter.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/Export.h"
#include "TavikImage/WarpOp.h"

namespace TavikImage
{

class TAVIKIMAGE_API LensDistortOp : public WarpOp
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( LensDistortOp, LensDistortOpTypeId, WarpOp )

    // Adds "mode" (0 "Undistort", the default, or 1 "Distort") and "lensModel" (a CompoundObject whose
    // string member "lensModel" names a registered model, the others setting its parameters).
    LensDistortOp();

    Tavik::ObjectParameter *lensParameter() { return m_lensParameter.get(); }
    const Tavik::ObjectParameter *lensParameter() const { return m_lensParameter.get(); }
    // The same parameter under the name that follows "lensModel".
    Tavik::ObjectParameter *lensModelParameter() { return lensParameter(); }
    const Tavik::ObjectParameter *lensModelParameter() const { return lensParameter(); }
    // Holds a Tavik::LensModel::Mode.
    Tavik::IntParameter *modeParameter() { return m_modeParameter.get(); }
    const Tavik::IntParameter *modeParameter() const { return m_modeParameter.get(); }

protected:
    ~LensDistortOp() override;

    // Lens space is tied to the display window D: image pixel (x, y) is lens pixel
    // (x - D.min.x, D.max.y - y), normalised by D's width and height. Whatever LensModel::create or
    // validate throw leaves the op before any channel changes.
    void begin( const Tavik::CompoundObject *operands ) override;
    Imath::Box2i warpedDataWindow( const Imath::Box2i &dataWindow ) const override;
    Imath::V2f warp( const Imath::V2f &p ) const override;
    void end() override;
    const float *warpTable() const override;

private:
    int m_mode;
    Tavik::LensModelPtr m_model;
    Tavik::ObjectParameterPtr m_lensParameter;
    Tavik::IntParameterPtr m_modeParameter;
    Imath::Box2i m_outputWindow;
    Tavik::FloatVectorDataPtr m_table;
    // What m_table and m_outputWindow were made for; null while they are not complete.
    class TableKey;
    boost::intrusive_ptr<TableKey> m_tableKey;
};

TAVIK_DECLARE_PTR( LensDistortOp )

} // namespace TavikImage
