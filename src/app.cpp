#include "app.hpp"

namespace castrel {

void App::save() { saveConfig(path, cfg); }

}  // namespace castrel
