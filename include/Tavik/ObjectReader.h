// Reads any object from a ".tvo" store written by ObjectWriter.
#pragma once

#include "Tavik/Export.h"
#include "Tavik/Reader.h"

namespace Tavik
{

class TAVIK_API ObjectReader : public Reader
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( ObjectReader, ObjectReaderTypeId, Reader )

    ObjectReader();
    explicit ObjectReader( const std::string &fileName );

    // Whether the file is a store (by its first bytes).
    static bool canRead( const std::string &fileName );
    // The stored header: "typeName" (StringData) of the object, and whatever the writer's header held.
    CompoundObjectPtr readHeader() override;

protected:
    ~ObjectReader() override;
    ObjectPtr doOperation( const CompoundObject *operands ) override;
};

TAVIK_DECLARE_PTR( ObjectReader )

} // namespace Tavik
