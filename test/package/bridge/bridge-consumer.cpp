// A program outside the tree that uses the bridge to OpenImageIO, built against the installed package.
#include "TavikImage/OpenImageIOAlgo.h"

#include "Tavik/SimpleTypedData.h"

#include <OpenImageIO/paramlist.h>

#include <iostream>

int main()
{
    Tavik::FloatDataPtr value = new Tavik::FloatData( 2.5f );
    TavikImage::OpenImageIOAlgo::DataView view( value.get() );
    OIIO::ParamValue attribute( "value", view.type, 1, view.data );
    Tavik::DataPtr back = TavikImage::OpenImageIOAlgo::data( attribute );
    const std::string extensions = TavikImage::OpenImageIOAlgo::extensions();
    std::cout << "bridge: " << view.type.c_str() << " " << ( back && back->isEqualTo( value.get() ) ) << " "
              << ( TavikImage::OpenImageIOAlgo::version() == OIIO_VERSION ) << " "
              << ( extensions.find( " exr" ) != std::string::npos ) << std::endl;
    return 0;
}
