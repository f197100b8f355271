// A program outside the tree, built against the installed package.
#include "TavikImage/TavikImage.h"

#include <iostream>

// Builds a one-channel image, then creates a second object from its type name alone and prints
// details of both, which exercises headers, linking and creation by name.
int main()
{
    TavikImage::ImagePrimitivePtr image = new TavikImage::ImagePrimitive(
        Imath::Box2i( Imath::V2i( 0 ), Imath::V2i( 1 ) ), Imath::Box2i( Imath::V2i( 0 ), Imath::V2i( 1 ) ) );
    image->createChannel<float>( "R" );
    Tavik::ObjectPtr made = Tavik::Object::create( "ImagePrimitive" );
    std::cout << "consumer: " << made->typeName() << " " << made->typeId() << " " << Tavik::versionString()
              << " " << image->channelSize() << std::endl;
    return 0;
}
