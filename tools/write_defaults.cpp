// Writes resources/defaults.json from the settings table: the file is never
// edited by hand. Run through `cmake --build <dir> --target defaults_json`.

#include <fstream>
#include <iostream>

#include "server/config/settings_table.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <path of defaults.json>\n";
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << nimbo::shipped_defaults_text();
    out.close();
    if (!out) {
        std::cerr << "could not write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
