// The display driver that assembles the delivered buckets into an ImagePrimitive in memory. Hosts
// that did not make the driver themselves (because a driver server made it for a remote renderer)
// find its image in a process-wide store of images, under the "handle" creation parameter.
#pragma once

#include "TavikImage/DisplayDriver.h"
#include "TavikImage/Export.h"
#include "TavikImage/ImagePrimitive.h"

#include <string>

namespace TavikImage
{

class TAVIKIMAGE_API ImageDisplayDriver : public DisplayDriver
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( ImageDisplayDriver, ImageDisplayDriverTypeId, DisplayDriver )

    // Makes the image as ImagePrimitive( dataWindow, displayWindow ) with one zero-filled float channel
    // per channel name (a name given twice makes one channel). With `parameters`: every parameter whose
    // name begins "header:" is deep-copied into the image's blind data under the rest of its name;
    // then, if "handle" is a StringData, the image is entered into the store under it, replacing any
    // image stored there before. An empty display window throws the image's own exception. Large
    // channels may reuse storage that earlier data let go of (Tavik/StoragePool.h, whose limit and
    // release serve hosts for this driver too); they are zeroed all the same before anyone sees them.
    ImageDisplayDriver( const Imath::Box2i &displayWindow, const Imath::Box2i &dataWindow,
                        const std::vector<std::string> &channelNames,
                        Tavik::ConstCompoundDataPtr parameters );

    // Copies one bucket into the image, bit for bit. Throws Tavik::Exception, leaving the image
    // untouched, with "The box is outside image data window." when the box is not inside the image's
    // current data window or has its maximum below its minimum on either axis, then with "Invalid
    // dataSize value." when `dataSize` is not width x height x channel count. Throws Tavik::Exception
    // "Channel "<name>" of the image is missing or not a float channel of the data window's size."
    // when a caller has removed or replaced one of the driver's channels.
    void imageData( const Imath::Box2i &box, const float *data, size_t dataSize ) override;
    // Marks the stored entry (if it still holds this image) closed: the image holds every bucket.
    void imageClose() override;
    // With `keep`, marks the stored entry (if it still holds this image) abandoned; otherwise removes
    // it, so that an image whose sender vanished does not stay in memory for the life of the process.
    void imageAbandoned( bool keep ) override;
    // False.
    bool scanLineOrderOnly() const override;
    // True.
    bool acceptsRepeatedData() const override;

    // The live image: later buckets keep changing it.
    ConstImagePrimitivePtr image() const;

    // What the constructor reads: "handle" and the keys beginning "header:" (declared as "header:"),
    // plain values both.
    static const CreationParameters &creationParameters();

    // The store of images. Both calls lock the store's mutex and may be called from any thread.
    // The image stored under `handle`, or null; the entry stays.
    static ConstImagePrimitivePtr storedImage( const std::string &handle );
    // Removes the entry for `handle` and returns its image, or returns null when there is none.
    static ConstImagePrimitivePtr removeStoredImage( const std::string &handle );

    // Where the image stored under a handle stands: None without an entry; Open while its driver
    // still receives buckets; Closed once the driver was closed (the image is complete); Abandoned
    // when its sender ended without a close and the host keeps such images (the image lacks what
    // never arrived).
    enum class StoredImageStatus
    {
        None,
        Open,
        Closed,
        Abandoned
    };
    static StoredImageStatus storedImageStatus( const std::string &handle );

protected:
    ~ImageDisplayDriver() override;

private:
    void setStatus( StoredImageStatus status, bool remove );

    ImagePrimitivePtr m_image;
    // The store's key of this image, empty when it is not stored.
    std::string m_handle;
};

TAVIK_DECLARE_PTR( ImageDisplayDriver )

} // namespace TavikImage
