// The data types the writer knows, in one table read by both the format API (which types a format
// holds, which one keeps a source's values) and the write path (what OpenImageIO is asked to store),
// so that a type added or changed here is known to both at once.
#pragma once

#include <OpenImageIO/typedesc.h>

#include <string>
#include <vector>

namespace TavikImage
{

namespace ImageWriterDataTypes
{

struct DataType
{
    std::string name;
    // The type OpenImageIO is asked to store; the bit depths between byte sizes are stored in the
    // next wider integer with the depth given separately, which only DPX takes.
    OIIO::TypeDesc::BASETYPE storage;
    bool floating;
    bool isSigned;
    // The significand's bits for floating types, the integer's bits (sign included) otherwise.
    int bits;
};

// Every data type the writer knows, narrowest first within each kind.
const std::vector<DataType> &known();

// The entry named `name`, or null when the writer does not know it.
const DataType *find( const std::string &name );

} // namespace ImageWriterDataTypes

} // namespace TavikImage
