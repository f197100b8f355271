// An object carrying arbitrary user attributes as a CompoundData ("blind data"), which it copies,
// compares, hashes and stores along with itself.
#pragma once

#include "Tavik/CompoundData.h"
#include "Tavik/Export.h"
#include "Tavik/Object.h"

namespace Tavik
{

class TAVIK_API BlindDataHolder : public Object
{
public:
    TAVIK_DECLARE_OBJECT( BlindDataHolder, BlindDataHolderTypeId, Object )

    BlindDataHolder();
    explicit BlindDataHolder( CompoundDataPtr data );

    // Never null.
    CompoundData *blindData();
    const CompoundData *blindData() const;

protected:
    ~BlindDataHolder() override;

private:
    CompoundDataPtr m_data;
};

TAVIK_DECLARE_PTR( BlindDataHolder )

} // namespace Tavik
