// Writes any object to a ".tvo" store (FileIndexedIO), atomically: the object under "object" and a
// header compound under "header".
#pragma once

#include "Tavik/Export.h"
#include "Tavik/Writer.h"

namespace Tavik
{

class TAVIK_API ObjectWriter : public Writer
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( ObjectWriter, ObjectWriterTypeId, Writer )

    ObjectWriter();
    ObjectWriter( ObjectPtr object, const std::string &fileName );

    // Any object can be written.
    static bool canWrite( ConstObjectPtr object, const std::string &fileName );

protected:
    ~ObjectWriter() override;
    void doWrite( const CompoundObject *operands ) override;
};

TAVIK_DECLARE_PTR( ObjectWriter )

} // namespace Tavik
