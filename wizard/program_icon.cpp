#include "wizard/program_icon.h"

#include <QString>

// The artwork lives in a static library: its resources are registered by
// hand, outside any namespace.
static void RegisterArtwork() {
    Q_INIT_RESOURCE(wizard);
}

namespace wizard {

QIcon ProgramIcon() {
    RegisterArtwork();
    QIcon icon;
    for (int size : {16, 20, 24, 32, 40, 48, 64, 128, 256}) {
        icon.addFile(QString(":/wizard/icon_%1.png").arg(size), QSize(size, size));
    }
    return icon;
}

}  // namespace wizard
