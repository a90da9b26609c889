// Stands in front of libjpeg's jpeglib.h in the Windows cross build.
//
// JUCE's JPEG loader includes <jpeglib.h> inside its own namespace `jpeglibNamespace` and, when
// built with MinGW, then names `jpeglibNamespace::boolean`. By that time <windows.h> has declared
// `boolean` (unsigned char, rpcndr.h) at global scope, so libjpeg's jconfig.h declares none of its
// own and the name would be missing from the namespace. Re-export the global one; it is the same
// unsigned char that libjpeg was compiled with, so the library's structures keep their layout.
#pragma GCC system_header

#include_next <jpeglib.h>

#if defined(__cplusplus) && defined(__RPCNDR_H__)
typedef ::boolean boolean;
#endif
