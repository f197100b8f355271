# Finds OpenImageIO's CMake package and repairs Debian's targets: they list OpenCV's include folder
# among OpenImageIO's own, though nothing of OpenImageIO's headers needs it, and on a machine without
# OpenCV that folder is missing and CMake refuses the target. Only the folders that exist are kept.
# Used by the build and, installed beside the package, by consumers of TavikImage::OpenImageIOAlgo.
macro(tavik_find_openimageio)
    find_package(OpenImageIO ${ARGN} CONFIG)
    foreach(tavik_oiio_target OpenImageIO::OpenImageIO OpenImageIO::OpenImageIO_Util)
        if(TARGET ${tavik_oiio_target})
            foreach(tavik_property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES)
                get_target_property(tavik_dirs ${tavik_oiio_target} ${tavik_property})
                if(tavik_dirs)
                    set(tavik_kept)
                    foreach(tavik_dir IN LISTS tavik_dirs)
                        if(EXISTS "${tavik_dir}" OR tavik_dir MATCHES "^\\$<")
                            list(APPEND tavik_kept "${tavik_dir}")
                        endif()
                    endforeach()
                    set_target_properties(${tavik_oiio_target} PROPERTIES ${tavik_property} "${tavik_kept}")
                endif()
            endforeach()
        endif()
    endforeach()
endmacro()
