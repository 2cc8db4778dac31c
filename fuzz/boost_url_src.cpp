// Boost.URL compiled into the fuzz targets instead of linked, so that the
// parser's branches guide the fuzzer too.
#include <boost/url/src.hpp>
