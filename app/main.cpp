/*
 * Process entry: passes argc and argv to RunOrvexPatch and exits with the code it returns.
 */
#include "app/entry.h"

int main(int argc, char** argv) {
    return app::RunOrvexPatch(argc, argv);
}
