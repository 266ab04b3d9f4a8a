// orvex-encrypt INPUT OUTPUT: writes INPUT encrypted as a package's patch file
// (the same cipher runs both ways, so an encrypted INPUT comes out plain).
// Exit code 0 on success, 1 when a file or the cipher fails, 2 on bad usage.
// The same command as "orvex-pack encrypt".
#include "tools/pack/patch_codec.h"

int main(int argc, char** argv) {
    return orvex_pack::EncryptCommand(argc, argv, "orvex-encrypt", "orvex-encrypt INPUT OUTPUT");
}
