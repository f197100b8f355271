/*
 * Decides whether two images differ, by their display windows, their channel names and the RMS
 * error of each channel they share. compare() does the work and doOperation() reduces its Results
 * to one boolean. The order of its steps matters: the display windows must agree, or be aligned,
 * before both images are cropped to one window, because only then does index i mean the same pixel
 * in both. Shared channels are then converted to float and measured in parallel, each into its own
 * result slot, and the slots are gathered on the calling thread.
 */
#include "TavikImage/ImageDiffOp.h"

#include "Tavik/BoxAlgo.h"
#include "Tavik/DespatchTypedData.h"
#include "Tavik/Exception.h"
#include "Tavik/MessageHandler.h"
#include "Tavik/ScaledDataConversion.h"
#include "Tavik/SimpleTypedData.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/ImageCropOp.h"

#include "Tavik/MemoryAdvice.h"
#include "Tavik/Threads.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <type_traits>

using namespace Imath;
using namespace Tavik;

namespace TavikImage
{

static RunTimeTypedDescription<ImageDiffOp> g_imageDiffOpDescription;

namespace
{

// Moves the display window's minimum to the origin, taking the data window along. An empty window is
// left as it is: moved, it would still be empty, and its extreme coordinates would overflow.
void moveToOrigin( ImagePrimitive &image )
{
    Box2i displayWindow = image.getDisplayWindow();
    if ( displayWindow.isEmpty() )
    {
        return;
    }
    // The same offset is subtracted from both windows, so the pixels keep their place relative to
    // the display window. With a display window of (5, 5) - (14, 14) and a data window of (7, 7) -
    // (10, 10), the origin is (5, 5) and the windows become (0, 0) - (9, 9) and (2, 2) - (5, 5).
    const V2i origin = displayWindow.min;
    Box2i dataWindow = image.getDataWindow();
    displayWindow.min -= origin;
    displayWindow.max -= origin;
    image.setDisplayWindow( displayWindow );
    if ( !dataWindow.isEmpty() )
    {
        dataWindow.min -= origin;
        dataWindow.max -= origin;
        image.setDataWindow( dataWindow );
    }
}

// The RMS error and the largest absolute difference of two equally long vectors, the sum taken in
// single precision in index order. A NaN on either side makes both NaN: std::max would drop it.
void measure( const std::vector<float> &a, const std::vector<float> &b, ImageDiffOp::ChannelResult &result )
{
    // Only the length of `a` is read, so the caller must make sure `b` is as long; compare() tests
    // this before it calls.
    const size_t n = a.size();
    // Without this case the division below would be 0 / 0, and the resulting NaN would make two
    // channels without pixels count as different.
    if ( n == 0 )
    {
        result.rmsError = 0.0f;
        result.maxError = 0.0f;
        return;
    }
    const float *pa = a.data();
    const float *pb = b.data();
    float sum = 0.0f;
    float largest = 0.0f;
    for ( size_t i = 0; i < n; ++i )
    {
        const float d = pa[i] - pb[i];
        sum += d * d;
        const float magnitude = std::fabs( d );
        largest = magnitude > largest ? magnitude : largest;
    }
    // Differences of 0, 0, 3 and 4 give a sum of 25, so the RMS error is sqrt( 25 / 4 ) = 2.5,
    // while the largest difference is 4.
    result.rmsError = std::sqrt( sum / float( n ) );
    // A NaN difference fails the comparison in the loop and leaves `largest` as it was, but once
    // added to the sum it stays there, so the sum tells whether one occurred.
    result.maxError = std::isnan( sum ) ? sum : largest;
}

// Prints the corners as they are stored, both inclusive: (0, 0) - (9, 9) is a box ten pixels wide
// and ten high.
std::string boxText( const Box2i &box )
{
    if ( box.isEmpty() )
    {
        return "empty";
    }
    return "(" + std::to_string( box.min.x ) + ", " + std::to_string( box.min.y ) + ") - (" +
           std::to_string( box.max.x ) + ", " + std::to_string( box.max.y ) + ")";
}

std::string sizeText( const Box2i &box )
{
    if ( box.isEmpty() )
    {
        return "empty";
    }
    // Pixels, not Imath's max - min.
    return std::to_string( boxWidth( box ) ) + " x " + std::to_string( boxHeight( box ) );
}

std::string joined( const std::vector<std::string> &names )
{
    std::string result;
    for ( const std::string &name : names )
    {
        // The separator goes in front of each name once there is text before it, so "G" and "R"
        // give "G, R" and an empty list gives an empty string.
        result += ( result.empty() ? "" : ", " ) + name;
    }
    return result;
}

} // namespace

ImageDiffOp::ImageDiffOp()
    : Op( "Evaluates the root-mean-squared error between two images and returns true if it exceeds a "
          "specified "
          "threshold. Unless the \"skip missing channels\" parameter is enabled, it will also return true if "
          "either "
          "image contains a channel which  the other doesn't.",
          new BoolParameter( "result", "True if the image differ, false if they're considered the same",
                             true ) ),
      m_imageAParameter(
          new ImagePrimitiveParameter( "imageA", "First image for comparison", new ImagePrimitive() ) ),
      m_imageBParameter(
          new ImagePrimitiveParameter( "imageB", "Second image for comparison", new ImagePrimitive() ) ),
      m_maxErrorParameter(
          new FloatParameter( "maxError", "Maximum permissible RMS error between the two images", 0.01f,
                              std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max() ) ),
      m_skipMissingChannelsParameter( new BoolParameter(
          "skipMissingChannels",
          "If true then channels present in one image but missing in the other are ignored. If "
          "false, then missing channels mean the images are different.",
          false ) ),
      m_alignDisplayWindowsParameter( new BoolParameter(
          "alignDisplayWindows",
          "If true then display windows that are offset from the origin are moved to the origin "
          "before being compared.",
          false ) )
{
    parameters()->addParameter( m_imageAParameter );
    parameters()->addParameter( m_imageBParameter );
    parameters()->addParameter( m_maxErrorParameter );
    parameters()->addParameter( m_skipMissingChannelsParameter );
    parameters()->addParameter( m_alignDisplayWindowsParameter );
}

ImageDiffOp::~ImageDiffOp() = default;

// Brings a channel of any numeric element type to float, so that a half channel, say, can be
// measured against a float one.
template <typename T>
ImageDiffOp::FloatConverter::ReturnType ImageDiffOp::FloatConverter::operator()( const T *data ) const
{
    typedef typename T::ValueType::value_type Element;
    if constexpr ( std::is_same<Element, float>::value )
    {
        // The values are taken as they are, so the new data shares the old storage until written.
        return data->copy();
    }
    else
    {
        const std::vector<Element> &in = data->readable();
        // Every value is written once below, by the thread that converts it.
        FloatVectorDataPtr result = new FloatVectorData( in.size(), uninitialised );
        // Taken once, before the loop starts, so that the threads all write into the same vector;
        // their index ranges are disjoint and need no lock.
        std::vector<float> &out = result->writable();
        const ScaledDataConversion<Element, float> convert;
        parallelFor( 0, in.size(), size_t( 1 ) << 15,
                     [&]( size_t begin, size_t end )
                     {
                         for ( size_t i = begin; i < end; ++i )
                         {
                             out[i] = convert( in[i] );
                         }
                     } );
        return result;
    }
}

// The template's body is in this source file, so other source files can link only against the
// types instantiated here. A new channel type needs a line of its own.
#define TAVIK_INSTANTIATE_CONVERTER( T )                                                                     \
    template ImageDiffOp::FloatConverter::ReturnType ImageDiffOp::FloatConverter::operator()<T>( const T * ) \
        const;
TAVIK_INSTANTIATE_CONVERTER( FloatVectorData )
TAVIK_INSTANTIATE_CONVERTER( DoubleVectorData )
TAVIK_INSTANTIATE_CONVERTER( HalfVectorData )
TAVIK_INSTANTIATE_CONVERTER( IntVectorData )
TAVIK_INSTANTIATE_CONVERTER( UIntVectorData )
TAVIK_INSTANTIATE_CONVERTER( CharVectorData )
TAVIK_INSTANTIATE_CONVERTER( UCharVectorData )
TAVIK_INSTANTIATE_CONVERTER( ShortVectorData )
TAVIK_INSTANTIATE_CONVERTER( UShortVectorData )
TAVIK_INSTANTIATE_CONVERTER( Int64VectorData )
TAVIK_INSTANTIATE_CONVERTER( UInt64VectorData )
#undef TAVIK_INSTANTIATE_CONVERTER

ObjectPtr ImageDiffOp::doOperation( const CompoundObject *operands )
{
    // Only the verdict is returned; a caller that wants the reason or the error of each channel
    // calls compare() itself. The inputs are read from the parameters, not from `operands`.
    return new BoolData( compare().differ );
}

// Throws when an input is null or has invalid channels. Returns early, without channel results,
// when the display windows rule out a match; otherwise every channel found in both images is
// measured, even if a missing channel has already settled the verdict.
ImageDiffOp::Results ImageDiffOp::compare()
{
    ImagePrimitivePtr imageA = runTimeCast<ImagePrimitive>( m_imageAParameter->getValue() );
    ImagePrimitivePtr imageB = runTimeCast<ImagePrimitive>( m_imageBParameter->getValue() );
    if ( !imageA || !imageB )
    {
        throw InvalidArgumentException( "ImageDiffOp: NULL image specified as input parameter" );
    }

    Results results;
    // The same object on both sides is taken as equal without reading a pixel or checking its
    // channels. Two separate images with the same NaN pixels, by contrast, do differ.
    if ( imageA == imageB )
    {
        msg( Msg::Warning, "ImageDiffOp", "Exact same image specified as both input parameters." );
        std::vector<std::string> names;
        imageA->channelNames( names );
        for ( const std::string &name : names )
        {
            ChannelResult channel;
            channel.name = name;
            results.channels.push_back( channel );
        }
        return results;
    }

    if ( !imageA->channelsValid() || !imageB->channelsValid() )
    {
        throw InvalidArgumentException(
            "ImageDiffOp: Image with invalid channels specified as input parameter" );
    }

    const Box2i &displayA = imageA->getDisplayWindow();
    const Box2i &displayB = imageB->getDisplayWindow();
    if ( !m_alignDisplayWindowsParameter->getTypedValue() )
    {
        if ( displayA != displayB )
        {
            results.differ = true;
            results.reason = "the display windows differ: " + boxText( displayA ) + " in imageA, " +
                             boxText( displayB ) + " in imageB";
            return results;
        }
    }
    else
    {
        // size() is max - min, one less than the pixel count, which is enough to test equality:
        // (0, 0) - (9, 9) and (5, 5) - (14, 14) both give (9, 9). Equal sizes ensure that the two
        // windows coincide once both start at the origin.
        const V2i sizeA = displayA.size();
        const V2i sizeB = displayB.size();
        if ( sizeA.x != sizeB.x || sizeA.y != sizeB.y )
        {
            results.differ = true;
            results.reason = "the display window sizes differ: " + sizeText( displayA ) + " in imageA, " +
                             sizeText( displayB ) + " in imageB";
            return results;
        }
        if ( !( displayA.min == displayB.min && displayA.min == V2i( 0 ) ) )
        {
            moveToOrigin( *imageA );
            moveToOrigin( *imageB );
        }
    }

    // Both images go through one crop to A's display window with a data window to match, so that the
    // channels of the two have the same pixels in the same order.
    ImageCropOpPtr crop = new ImageCropOp();
    // Pixels of the display window that lie outside an image's data window become zero. An image
    // that lacks a region therefore matches one that stores zeros there, and pixels outside the
    // display window are not compared.
    crop->matchDataWindowParameter()->setTypedValue( true );
    // Read after the alignment above, since moving the images changes this window.
    crop->cropBoxParameter()->setTypedValue( imageA->getDisplayWindow() );
    crop->inputParameter()->setValue( imageA );
    ConstImagePrimitivePtr croppedA = runTimeCast<ImagePrimitive>( crop->operate() );
    crop->inputParameter()->setValue( imageB );
    ConstImagePrimitivePtr croppedB = runTimeCast<ImagePrimitive>( crop->operate() );

    // The limit may be negative, and then even a channel with an error of 0 counts as different.
    const float maxError = m_maxErrorParameter->getNumericValue();
    const bool skipMissingChannels = m_skipMissingChannelsParameter->getTypedValue();

    std::vector<std::string> namesA, namesB;
    croppedA->channelNames( namesA );
    croppedB->channelNames( namesB );
    if ( !skipMissingChannels )
    {
        std::vector<std::string> onlyA, onlyB;
        // set_difference needs both name lists in sorted order.
        std::set_difference( namesA.begin(), namesA.end(), namesB.begin(), namesB.end(),
                             std::back_inserter( onlyA ) );
        std::set_difference( namesB.begin(), namesB.end(), namesA.begin(), namesA.end(),
                             std::back_inserter( onlyB ) );
        if ( !onlyA.empty() )
        {
            results.reason = "channels only in imageA: " + joined( onlyA );
        }
        if ( !onlyB.empty() )
        {
            // The separator appears only if imageA had unmatched channels too, as in "channels
            // only in imageA: Z; channels only in imageB: A".
            results.reason += std::string( results.reason.empty() ? "" : "; " ) +
                              "channels only in imageB: " + joined( onlyB );
        }
        results.differ = !results.reason.empty();
    }

    // Each channel's error is one chain of additions, which cannot be split without changing its
    // rounding; the channels are independent, so threads take whole channels.
    std::vector<std::pair<const Data *, const Data *>> pairs;
    // Filled in step with `pairs`: entry i of one belongs to entry i of the other. Both are
    // complete before the threads start, so the references taken in the loop stay valid.
    std::vector<ChannelResult> channels;
    for ( const std::string &name : namesA )
    {
        const auto itB = croppedB->channels.find( name );
        // A name found only in imageA has nothing to be measured against. If missing channels
        // matter, it has already been reported above.
        if ( itB == croppedB->channels.end() )
        {
            continue;
        }
        // These are plain pointers; croppedA and croppedB own the data and outlive the loop.
        pairs.emplace_back( croppedA->channels.find( name )->second.get(), itB->second.get() );
        channels.emplace_back();
        channels.back().name = name;
    }
    parallelFor( 0, pairs.size(), 1,
                 [&]( size_t begin, size_t end )
                 {
                     ImageDiffOp::FloatConverter converter;
                     for ( size_t i = begin; i < end; ++i )
                     {
                         // The converted data lives for one iteration only, so each thread holds
                         // the float copies of at most one pair at a time.
                         ConstFloatVectorDataPtr a =
                             despatchTypedData<ImageDiffOp::FloatConverter, TypeTraits::IsNumericVectorTypedData,
                                               DespatchTypedDataExceptionError>( pairs[i].first, converter );
                         ConstFloatVectorDataPtr b =
                             despatchTypedData<ImageDiffOp::FloatConverter, TypeTraits::IsNumericVectorTypedData,
                                               DespatchTypedDataExceptionError>( pairs[i].second, converter );
                         ChannelResult &channel = channels[i];
                         // Both crops share one grid, so the lengths agree; the test only keeps a broken
                         // crop from reading past the end of the shorter channel.
                         if ( a->readable().size() != b->readable().size() )
                         {
                             channel.rmsError = channel.maxError = std::numeric_limits<float>::quiet_NaN();
                         }
                         else
                         {
                             measure( a->readable(), b->readable(), channel );
                         }
                         // Written so that a NaN error, which compares false with everything, counts
                         // as a difference.
                         channel.differs = !( channel.rmsError <= maxError );
                     }
                 } );
    // Combined after the loop, so that no two threads write to `results` and the channels keep the
    // order of namesA. A channel whose error is too large sets `differ` but adds nothing to
    // `reason`.
    for ( const ChannelResult &channel : channels )
    {
        results.differ = results.differ || channel.differs;
        results.channels.push_back( channel );
    }

    return results;
}

} // namespace TavikImage
