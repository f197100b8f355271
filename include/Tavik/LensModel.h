// Parametric lens models, found by name in a registry. A model maps points between the flat image
// and the photographed (distorted) one, in normalised lens coordinates: (0, 0) is the outer corner of
// the image's bottom-left pixel and (1, 1) that of its top-right pixel, y up.
//
// The two calls are named after the operation they serve, as lookups:
//   undistort(p): p is a point of the flat (undistorted) image; the result is where it lies in the
//                 distorted one. Undistorting an image samples the photograph at undistort(p).
//   distort(p):   p is a point of the distorted image; the result is where it lies in the flat one.
//                 Distorting an image samples the flat image at distort(p).
// For a real model these are inverses of each other. Both depend on the model's type and parameter
// values alone, so that a caller may keep what it mapped while those stay the same.
#pragma once

#include "Tavik/CompoundObject.h"
#include "Tavik/Export.h"
#include "Tavik/Parameterised.h"

#include <Imath/ImathBox.h>
#include <Imath/ImathVec.h>

#include <string>
#include <vector>

namespace Tavik
{

class LensModel;
TAVIK_DECLARE_PTR( LensModel )

class TAVIK_API LensModel : public Parameterised
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( LensModel, LensModelTypeId, Parameterised )

    // Makes the model named by the string member "lensModel" of `settings` and sets its parameters
    // from the other members (numbers of any numeric type; each must name a parameter of the model).
    // Throws Exception for null settings, a missing or non-string "lensModel", an unknown model
    // name, an unknown parameter name or a value that does not fit its parameter.
    static LensModelPtr create( const CompoundObject *settings );
    // Makes a model with its default parameters; Exception for an unknown name.
    static LensModelPtr create( const std::string &name );

    typedef LensModelPtr ( *CreatorFn )();
    static void registerLensModel( const std::string &name, CreatorFn creator );
    // The registered names, sorted.
    static std::vector<std::string> lensModels();

    // Checks the parameters and prepares the model for distort and undistort; call it after setting
    // parameters and before either. Throws Exception with the reason for invalid values.
    virtual void validate();

    // See the header comment for the directions.
    virtual Imath::V2d distort( const Imath::V2d &p ) const = 0;
    virtual Imath::V2d undistort( const Imath::V2d &p ) const = 0;
    // The mapping of `count` points of one row, (x[i], y), into `result`: result[i] is exactly the
    // single-point call's result for that point. By default the single-point calls; a model may map
    // a row at a time where that is faster (one call, loops the compiler can vectorise).
    virtual void distortRow( const double *x, double y, size_t count, Imath::V2d *result ) const;
    virtual void undistortRow( const double *x, double y, size_t count, Imath::V2d *result ) const;

    // What an image goes through: the values are those of the lens op's "mode" parameter.
    enum Mode : int
    {
        Undistort = 0,
        Distort = 1
    };

    // The region, in lens pixel coordinates of an image `width` by `height` pixels, whose lookups
    // land in `box` (also lens pixel coordinates): when undistorting, the border of `box` mapped
    // through distort; when distorting, mapped through undistort. Every integer pixel of the border
    // is mapped (normalised by width and height, mapped, scaled back), and the result is the floor of
    // the minimum and the ceiling of the maximum. An empty box gives an empty box.
    virtual Imath::Box2i bounds( Mode mode, const Imath::Box2i &box, int width, int height ) const;

    // A static instance registers T under `name`.
    template <typename T> struct LensModelDescription : public RunTimeTypedDescription<T>
    {
        explicit LensModelDescription( const std::string &name ) { registerLensModel( name, &creator ); }
        static LensModelPtr creator() { return new T; }
    };

protected:
    explicit LensModel( const std::string &description );
    ~LensModel() override;
};

// The radial-tangential model of camera calibration, with parameters k1, k2, k3 (radial), p1, p2
// (tangential), cx, cy (the distortion centre in normalised lens coordinates, default 0.5, 0.5) and
// aspect (width over height, default 1). With u = ((p.x - cx) * aspect, p.y - cy), r = |u| is
// measured in units of the image height on both axes, and
//   u' = u * (1 + k1 r^2 + k2 r^4 + k3 r^6) + (2 p1 u.x u.y + p2 (r^2 + 2 u.x^2), p1 (r^2 + 2 u.y^2) + 2 p2
//   u.x u.y)
// maps back by dividing x by aspect and adding the centre. undistort applies this polynomial;
// distort inverts it iteratively, to a residual below 1e-12 (Newton's method on the polynomial).
// Registered as "BrownConrady".
class TAVIK_API BrownConradyLensModel : public LensModel
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( BrownConradyLensModel, BrownConradyLensModelTypeId, LensModel )

    BrownConradyLensModel();

    // Throws Exception unless every parameter is finite and aspect is positive.
    void validate() override;
    Imath::V2d distort( const Imath::V2d &p ) const override;
    Imath::V2d undistort( const Imath::V2d &p ) const override;
    // The polynomial over a row in one loop, with undistort's arithmetic in its order.
    void undistortRow( const double *x, double y, size_t count, Imath::V2d *result ) const override;

protected:
    ~BrownConradyLensModel() override;

private:
    Imath::V2d forward( const Imath::V2d &u ) const;

    double m_k1, m_k2, m_k3, m_p1, m_p2, m_cx, m_cy, m_aspect;
};

TAVIK_DECLARE_PTR( BrownConradyLensModel )

} // namespace Tavik
