// The image: named channels of per-pixel values over a data window, placed within a display window,
// with blind data (user attributes) from its base. Every reader, writer, display driver and op of the
// library makes or takes one.
#pragma once

#include "Tavik/BlindDataHolder.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/Export.h"
#include "TavikImage/TypeIds.h"

#include <Imath/ImathBox.h>
#include <Imath/ImathMatrix.h>

#include <map>
#include <string>
#include <vector>

namespace TavikImage
{

// Windows are inclusive pixel boxes; y grows downwards in pixel space. A valid channel is one of the
// eleven numeric vector data types with one element per data-window pixel, row by row from min y,
// each row from min x. Channel data is shared by reference count: copying an image copies the
// channel objects, whose storage is itself copied only when one of them is written.
//
// Storage (version 2), inside the class directory "ImagePrimitive" and after the blind data of the
// base: "channels"/<name>/"data" (the channel's data object, saved through the save context so that
// data shared between channels is stored once), then the int32 entries "displayWindowMinX",
// "displayWindowMinY", "displayWindowMaxX", "displayWindowMaxY", "dataWindowMinX", "dataWindowMinY",
// "dataWindowMaxX" and "dataWindowMaxY". Versions 0 and 1 keep the channels in "variables"; version 0
// has no data window (it is loaded as a copy of the display window).
class TAVIKIMAGE_API ImagePrimitive : public Tavik::BlindDataHolder
{
public:
    TAVIK_DECLARE_OBJECT( ImagePrimitive, ImagePrimitiveTypeId, Tavik::BlindDataHolder )

    // Channel names in byte-wise order; a name may map to null.
    typedef std::map<std::string, Tavik::DataPtr> ChannelMap;

    // Pixel: integer coordinates at pixel centres, y down. UV: (0, 0) and (1, 1) are the outer
    // corners of the display window's min and max pixels, v down. Object: origin at the centre of the
    // display window, one unit per pixel, y up. The underlying type is fixed so that any int a caller
    // converts to a Space is a well-defined value, which matrix() then refuses.
    enum Space : int
    {
        Invalid = 0,
        Pixel = 1,
        UV = 2,
        Object = 3
    };

    // The storage version written by save() (2).
    static const unsigned int m_ioVersion;

    // No channels; both windows are the empty box.
    ImagePrimitive();
    // Sets the data window, then the display window; an empty display window throws as
    // setDisplayWindow() does.
    ImagePrimitive( const Imath::Box2i &dataWindow, const Imath::Box2i &displayWindow );

    // Callers insert, replace and erase channels directly.
    ChannelMap channels;

    const Imath::Box2i &getDataWindow() const;
    // Stored unchanged, without any check: the data window may be empty and may lie outside the
    // display window. Channels are not touched; those that no longer fit become invalid.
    void setDataWindow( const Imath::Box2i &dataWindow );
    const Imath::Box2i &getDisplayWindow() const;
    // Throws Tavik::InvalidArgumentException "ImagePrimitive: Cannot set displayWindow to the empty
    // window" for an empty box, leaving the window unchanged.
    void setDisplayWindow( const Imath::Box2i &displayWindow );

    // The pixel count of the data window. Computed in 64 bits, so no window overflows it, and 0 for an
    // empty data window (such as the default image's). The one box whose count exceeds 64 bits (the
    // whole int range on both axes) gives the largest size_t.
    size_t channelSize() const;

    // Whether `data` is a valid channel of this image. On failure, and only when `reason` is not
    // null, the reason becomes "Channel has no data." (null data), "Channel data has inappropriate
    // type." (typed data other than the eleven numeric vectors) or "Channel has wrong size (%d but
    // should be %d)." (the element count, then channelSize()). Data that is not typed data at all
    // throws Tavik::InvalidArgumentException "Data has unknown type '%1%' / '%2%' " (its type id, then
    // its type name; the text ends with a blank).
    bool channelValid( const Tavik::Data *data, std::string *reason = nullptr ) const;
    // As above for the channel of that name; a name not in `channels` gives false with the reason
    // "Channel "%s" does not exist." (with the name).
    bool channelValid( const std::string &name, std::string *reason = nullptr ) const;
    // Tests the channels in map order and stops at the first invalid one, with its reason (which does
    // not name the channel). True when there are no channels.
    bool channelsValid( std::string *reason = nullptr ) const;
    // Clears `names`, then appends the names of the valid channels in map order. Invalid channels are
    // left out silently; data of unknown type throws as channelValid() does.
    void channelNames( std::vector<std::string> &names ) const;

    // The channel as a TypedData<std::vector<T>> when it is valid and of exactly that element type;
    // otherwise null. Throws only for data of unknown type, as channelValid() does.
    template <typename T> Tavik::TypedData<std::vector<T>> *getChannel( const std::string &name );
    template <typename T> const Tavik::TypedData<std::vector<T>> *getChannel( const std::string &name ) const;
    // A new channel of channelSize() zero elements, entered under `name` (replacing any channel of that
    // name, so that the returned data is always the image's).
    template <typename T> Tavik::TypedData<std::vector<T>> *createChannel( const std::string &name );

    // The matrix from one space to another, acting on row vectors (p' = p * M): the identity when
    // `from` equals `to`, else one of the six below. Throws Tavik::Exception "Unknown input space" for a
    // `from` that is not Pixel, UV or Object, else "Unknown output space" for such a `to`.
    Imath::M33f matrix( Space from, Space to ) const;
    // Each is one scale and one translation in Imath's sense (a step is applied to points before the
    // matrix so far), from w and h (the display window's size in pixels), its min, and its centre
    // c = min + (max - min) * 0.5, in single precision. An empty display window (only a default or a
    // loaded image has one) counts as w = h = 1 with its centre at its min.
    //   objectToUV:    u = x / w + 0.5,             v = 0.5 - y / h
    //   uvToObject:    x = (u - 0.5) w,             y = (0.5 - v) h
    //   objectToPixel: px = x + cx,                 py = cy - y
    //   pixelToObject: x = px - cx,                 y = cy - py
    //   pixelToUV:     u = (px - min.x + 0.5) / w,  v = (py - min.y + 0.5) / h
    //   uvToPixel:     px = u w + min.x - 0.5,      py = v h + min.y - 0.5
    Imath::M33f objectToUVMatrix() const;
    Imath::M33f uvToObjectMatrix() const;
    Imath::M33f objectToPixelMatrix() const;
    Imath::M33f pixelToObjectMatrix() const;
    Imath::M33f pixelToUVMatrix() const;
    Imath::M33f uvToPixelMatrix() const;

    // The object hooks, each after the base's:
    //  - copyFrom() replaces the channels by the copy context's copies of the other image's channel
    //    objects (an object shared by several channels is copied once) and takes its windows.
    //  - isEqualTo() is one-sided: equal blind data and windows, and every channel of this image
    //    present in the other with equal data (or null in both). Channels that only the other image
    //    holds are not looked at.
    //  - hash() appends, per channel in map order, the name and then the data (the name alone for a
    //    null channel), then the data window and the display window.
    //  - memoryUsage() counts each channel object once and 16 bytes per window.
    //  - save() writes a null channel as its directory without a "data" entry; load() reads such a
    //    directory back as a null channel. A channel name that cannot name a stored entry (the empty
    //    name) makes save() raise the storage's Tavik::IOException. Loaded windows are not validated. Missing
    //    containers or entries raise the storage's Tavik::IOException and may leave the image partly loaded.

protected:
    ~ImagePrimitive() override;

private:
    Imath::Box2i m_dataWindow;
    Imath::Box2i m_displayWindow;
};

TAVIK_DECLARE_PTR( ImagePrimitive )

template <typename T> Tavik::TypedData<std::vector<T>> *ImagePrimitive::getChannel( const std::string &name )
{
    if ( !channelValid( name ) )
    {
        return nullptr;
    }
    return Tavik::runTimeCast<Tavik::TypedData<std::vector<T>>>( channels.find( name )->second.get() );
}

template <typename T>
const Tavik::TypedData<std::vector<T>> *ImagePrimitive::getChannel( const std::string &name ) const
{
    if ( !channelValid( name ) )
    {
        return nullptr;
    }
    return Tavik::runTimeCast<const Tavik::TypedData<std::vector<T>>>( channels.find( name )->second.get() );
}

template <typename T>
Tavik::TypedData<std::vector<T>> *ImagePrimitive::createChannel( const std::string &name )
{
    boost::intrusive_ptr<Tavik::TypedData<std::vector<T>>> data = new Tavik::TypedData<std::vector<T>>();
    data->writable().resize( channelSize(), T() );
    channels[name] = data;
    return data.get();
}

} // namespace TavikImage
