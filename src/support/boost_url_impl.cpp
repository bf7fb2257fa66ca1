// Boost.settings.url is used header-only; its compiled parts live here, once.
#include <boost/url/src.hpp>
