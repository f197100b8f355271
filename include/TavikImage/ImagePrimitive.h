// The image: named channels of per-pixel values over a data window, placed within a display window,
// with blind data (user attributes) from its base. Every reader, writer, display driver and op of the
// library makes or takes one.
#pragma once

#include "Tavik/BlindDataHolder.h"
#include "Tavik/VectorTypedData.h"
#include "TavikImage/TypeIds.h"

#include <Imath/ImathBox.h>
#include <Imath/ImathMatrix.h>

#include <map>
#include <string>
#include <vector>

namespace TavikImage
{

class ImagePrimitive : public Tavik::BlindDataHolder
{
public:
    TAVIK_DECLARE_OBJECT( ImagePrimitive, ImagePrimitiveTypeId, Tavik::BlindDataHolder )

    // Channel names in byte-wise order; a name may map to null.
    typedef std::map<std::string, Tavik::DataPtr> ChannelMap;

    enum Space
    {
        Invalid = 0,
        Pixel = 1,
        UV = 2,
        Object = 3
    };

    // The storage version written by save().
    static const unsigned int m_ioVersion;

    // No channels; both windows empty.
    ImagePrimitive();
    // Sets the data window, then the display window (an empty display window throws).
    ImagePrimitive( const Imath::Box2i &dataWindow, const Imath::Box2i &displayWindow );

    ChannelMap channels;

    const Imath::Box2i &getDataWindow() const;
    // Stored unchanged, without any check.
    void setDataWindow( const Imath::Box2i &dataWindow );
    const Imath::Box2i &getDisplayWindow() const;
    // Throws Tavik::InvalidArgumentException "ImagePrimitive: Cannot set displayWindow to the empty
    // window" for an empty box, leaving the window unchanged.
    void setDisplayWindow( const Imath::Box2i &displayWindow );

    // The pixel count of the data window, computed in 64 bits; 0 for an empty data window.
    size_t channelSize() const;

    // Whether `data` is a valid channel: a numeric vector with channelSize() elements. On failure the
    // reason is one of "Channel has no data.", "Channel data has inappropriate type." and "Channel has
    // wrong size (%d but should be %d).". Data that is not typed data throws
    // Tavik::InvalidArgumentException "Data has unknown type '%1%' / '%2%' ".
    bool channelValid( const Tavik::Data *data, std::string *reason = nullptr ) const;
    // As above for the channel of that name; a missing name gives "Channel "%s" does not exist.".
    bool channelValid( const std::string &name, std::string *reason = nullptr ) const;
    // All channels in map order; the first invalid one's reason.
    bool channelsValid( std::string *reason = nullptr ) const;
    // The names of the valid channels, in map order.
    void channelNames( std::vector<std::string> &names ) const;

    // The channel as a TypedData<std::vector<T>> when it is valid and of that type; else null.
    template <typename T> Tavik::TypedData<std::vector<T>> *getChannel( const std::string &name );
    template <typename T> const Tavik::TypedData<std::vector<T>> *getChannel( const std::string &name ) const;
    // A new zero-filled channel of channelSize() elements, entered under `name` (replacing any
    // channel of that name).
    template <typename T> Tavik::TypedData<std::vector<T>> *createChannel( const std::string &name );

    // The matrix (acting on row vectors) from one space to another; "Unknown input space" or "Unknown
    // output space" (Tavik::Exception) for other values.
    Imath::M33f matrix( Space from, Space to ) const;
    Imath::M33f objectToUVMatrix() const;
    Imath::M33f uvToObjectMatrix() const;
    Imath::M33f objectToPixelMatrix() const;
    Imath::M33f pixelToObjectMatrix() const;
    Imath::M33f pixelToUVMatrix() const;
    Imath::M33f uvToPixelMatrix() const;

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
    return Tavik::runTimeCast<Tavik::TypedData<std::vector<T>>>( channels[name].get() );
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
