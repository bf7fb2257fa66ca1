// Boost.JSON is used header-only; its compiled part lives here, once.
#include <boost/json/src.hpp>
