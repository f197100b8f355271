// What the image library exports. It is built with hidden visibility, so that only the classes and
// functions of its public headers are part of its ABI: each of them is marked TAVIKIMAGE_API.
#pragma once

#define TAVIKIMAGE_API __attribute__( ( visibility( "default" ) ) )
// For a class nested in an exported one that callers never use, such as its private implementation.
#define TAVIKIMAGE_LOCAL __attribute__( ( visibility( "hidden" ) ) )
