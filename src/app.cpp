#include "app.hpp"

namespace castrel {

void App::save() {
    SaveSnapshot snapshot;
    {
        LockGuard lock(mu);
        snapshot = snapshotForSave();
    }
    saver.write(snapshot);
}

}  // namespace castrel
