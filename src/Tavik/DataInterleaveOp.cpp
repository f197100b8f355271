/*
 * Merges equally long numeric vectors into one vector of a chosen element type, placing element i
 * of source j at i * count + j. The operation first checks the sources and the target type on the
 * calling thread, then despatches on the target type to allocate the result. Blocks of that result
 * are filled in parallel, and inside each block a second despatch per source resolves the source's
 * element type. Sources may therefore differ in type from each other and from the result.
 */
#include "Tavik/DataInterleaveOp.h"

#include "Tavik/DespatchTypedData.h"
#include "Tavik/MemoryAdvice.h"
#include "Tavik/Threads.h"
#include "Tavik/UninitialisedVector.h"
#include "Tavik/VectorTypedData.h"

#include <algorithm>

namespace Tavik
{

static RunTimeTypedDescription<DataInterleaveOp> g_dataInterleaveOpDescription;

namespace
{

// The search in doOperation stops at the closing InvalidTypeId, so that entry must stay last. The
// same array is handed to the result parameter, so a type added here extends both.
const TypeId g_numericVectorTypes[] = { FloatVectorDataTypeId, DoubleVectorDataTypeId, HalfVectorDataTypeId,
                                        IntVectorDataTypeId,   UIntVectorDataTypeId,   CharVectorDataTypeId,
                                        UCharVectorDataTypeId, ShortVectorDataTypeId,  UShortVectorDataTypeId,
                                        Int64VectorDataTypeId, UInt64VectorDataTypeId, InvalidTypeId };

// Pixels per block: the block of interleaved output stays in cache while each source fills its slots.
const size_t g_blockSize = 2048;

// Writes element i of `source` to out[i * stride + offset] for i in [begin, end).
template <typename Out> struct Scatter
{
    typedef void ReturnType;

    Out *out;
    size_t stride;
    size_t offset;
    size_t begin;
    size_t end;

    // The despatcher supplies the concrete source type. Each value goes through a plain C++
    // conversion with no rescaling, so 2.7 written to an int vector becomes 2.
    template <typename T> void operator()( const T *source )
    {
        const auto *in = source->readable().data();
        // With a stride of 3, an offset of 1 and begin at 2048, writing starts at 2048 * 3 + 1 =
        // 6145, then moves to 6148.
        Out *o = out + begin * stride + offset;
        for ( size_t i = begin; i < end; ++i, o += stride )
        {
            *o = Out( in[i] );
        }
    }
};

struct Interleave
{
    typedef DataPtr ReturnType;

    const std::vector<const Data *> *sources;
    size_t length;

    // The argument is unnamed because only its type matters: it selects Target, and a new object
    // receives the output.
    template <typename Target> DataPtr operator()( Target * )
    {
        typedef typename Target::ValueType::value_type Out;
        boost::intrusive_ptr<Target> result = new Target;
        std::vector<Out> &out = result->writable();
        const size_t count = sources->size();
        // Blocks are disjoint runs of the output, each written whole (every source fills its slots) by
        // the thread that takes it: the output is sized unfilled.
        resizeUninitialised( out, length * count );
        // Taken once, after the resize, because resizing can move the storage. The workers share
        // this raw pointer and must not resize the vector.
        Out *const target = out.data();
        // The block count rounds up: a length of 5000 gives 7047 / 2048 = 3 blocks. A length of 0
        // gives no blocks and an empty result.
        parallelFor( 0, ( length + g_blockSize - 1 ) / g_blockSize, 8,
                     [&]( size_t blockBegin, size_t blockEnd )
                     {
                         for ( size_t block = blockBegin; block < blockEnd; ++block )
                         {
                             const size_t begin = block * g_blockSize;
                             // Cuts the last block short: for a length of 5000, block 2 covers
                             // 4096 to 5000.
                             const size_t end = std::min( length, begin + g_blockSize );
                             for ( size_t j = 0; j < count; ++j )
                             {
                                 // Despatching here resolves the source type once per source and
                                 // block, which keeps the type lookup out of the element loop.
                                 Scatter<Out> scatter{ target, count, j, begin, end };
                                 despatchTypedData<Scatter<Out>, TypeTraits::IsNumericVectorTypedData,
                                                   DespatchTypedDataExceptionError>( ( *sources )[j],
                                                                                     scatter );
                             }
                         }
                     } );
        return result;
    }
};

} // namespace

DataInterleaveOp::DataInterleaveOp()
    : Op( "Interleaves equally long vectors of numbers into one vector.",
          new ObjectParameter( "result", "The interleaved data.", new FloatVectorData,
                               g_numericVectorTypes ) ),
      m_dataParameter( new ObjectVectorParameter(
          "data", "The data to interleave: numeric vectors of one length.", new ObjectVector ) ),
      m_targetTypeParameter( new IntParameter( "targetType", "The type id of the numeric vector to make.",
                                               FloatVectorDataTypeId ) )
{
    parameters()->addParameter( m_dataParameter );
    parameters()->addParameter( m_targetTypeParameter );
}

DataInterleaveOp::~DataInterleaveOp() = default;

ObjectPtr DataInterleaveOp::doOperation( const CompoundObject *operands )
{
    const ObjectVector *data = operands->member<ObjectVector>( "data", true );
    const int targetType = operands->member<IntData>( "targetType", true )->readable();

    std::vector<const Data *> sources;
    // Stays 0 when the list is empty; the loop is then skipped and the result has no elements.
    size_t length = 0;
    for ( size_t i = 0; i < data->members().size(); ++i )
    {
        const Data *d = runTimeCast<const Data>( data->members()[i].get() );
        if ( !d )
        {
            throw InvalidArgumentException( "DataInterleaveOp : Member " + std::to_string( i ) +
                                            " is not Data." );
        }
        // Rejecting unsupported types here, with the same trait the inner despatch uses, raises
        // the error before any parallel work starts.
        if ( !despatchTraitsTest<TypeTraits::IsNumericVectorTypedData>( d ) )
        {
            DespatchTypedDataExceptionError::throwUnhandled( d->typeName() );
        }
        const size_t n = size( d );
        // The first source sets the length, and each later one is compared with its predecessor,
        // which has already matched. Lengths 4, 4, 5 fail at the third.
        if ( i && n != length )
        {
            throw InvalidArgumentException(
                "DataInterleaveOp : Data vectors must all have the same length." );
        }
        length = n;
        // These pointers are borrowed, so the operand's members must outlive the interleaving.
        sources.push_back( d );
    }

    const TypeId *t = g_numericVectorTypes;
    // The raw integer is matched against the list before it is cast to a TypeId, so only listed
    // types reach Object::create.
    while ( *t != InvalidTypeId && int64_t( *t ) != targetType )
    {
        ++t;
    }
    if ( *t == InvalidTypeId )
    {
        throw InvalidArgumentException( "DataInterleaveOp : Unsupported target type " +
                                        std::to_string( targetType ) + "." );
    }
    // This instance exists to carry the target type into the despatch; its contents are not used.
    DataPtr target = runTimeCast<Data>( Object::create( TypeId( targetType ) ) );
    Interleave interleave{ &sources, length };
    return despatchTypedData<Interleave, TypeTraits::IsNumericVectorTypedData,
                             DespatchTypedDataExceptionError>( target.get(), interleave );
}

} // namespace Tavik
