// What config.json keeps of one destination, named as the file's members
// (the key is protected there).
#pragma once

#include <string>

namespace castrel {

struct DestSettings {
    std::string id;
    std::string name;
    std::string preset;
    std::string url;
    std::string key;  // in clear
    bool enabled = false;
    // The stored protected key when it could not be turned back: kept and
    // written back unchanged until a new key is entered. key is empty then.
    std::string lostKey;
};

}  // namespace castrel
