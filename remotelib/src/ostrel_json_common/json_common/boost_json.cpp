// The JSON library is compiled once, here.
#include <boost/json/src.hpp>
