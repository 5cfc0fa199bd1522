/* The same small host, compiled as C++: the host header must serve both. */
#include "tinyhost.c"
