// xeddsa.h includes this header, which Debian's libxeddsa-dev does not ship;
// on Linux it only defines the export marker.
#ifndef TREL_TESTS_XEDDSA_CROSS_PLATFORM_H_
#define TREL_TESTS_XEDDSA_CROSS_PLATFORM_H_
#define INTERFACE
#endif
