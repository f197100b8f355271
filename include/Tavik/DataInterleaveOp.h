// Interleaves equally long numeric vectors into one vector of a target type: element i of vector j
// lands at i * count + j, converted with a static cast. The image writer uses it to turn planar
// channels into pixels.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/NumericParameter.h"
#include "Tavik/ObjectParameter.h"
#include "Tavik/Op.h"
#include "Tavik/TypedObjectParameter.h"

namespace Tavik
{

class TAVIK_API DataInterleaveOp : public Op
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( DataInterleaveOp, DataInterleaveOpTypeId, Op )

    // Parameters: "data" (ObjectVectorParameter of numeric vectors) and "targetType" (IntParameter,
    // the type id of the numeric vector to make, default FloatVectorData).
    DataInterleaveOp();

    ObjectVectorParameter *dataParameter() { return m_dataParameter.get(); }
    const ObjectVectorParameter *dataParameter() const { return m_dataParameter.get(); }
    IntParameter *targetTypeParameter() { return m_targetTypeParameter.get(); }
    const IntParameter *targetTypeParameter() const { return m_targetTypeParameter.get(); }

protected:
    ~DataInterleaveOp() override;

    // Throws InvalidArgumentException "DataInterleaveOp : Data vectors must all have the same
    // length." and "DataInterleaveOp : Unsupported target type %d." (and the despatch errors for
    // data that is not a numeric vector).
    ObjectPtr doOperation( const CompoundObject *operands ) override;

private:
    ObjectVectorParameterPtr m_dataParameter;
    IntParameterPtr m_targetTypeParameter;
};

TAVIK_DECLARE_PTR( DataInterleaveOp )

} // namespace Tavik
