// Boost.URL is used header-only; its compiled parts live here, once.
#include <boost/url/src.hpp>
