// For fuzz targets: points the registry stand-in at a file that sets the log level to fatal, so
// that the code under test logs nothing and takes no log lock.
#pragma once

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

inline void QuietLogForFuzzing() {
    const std::string path = "/tmp/halyard-fuzz-" + std::to_string(::getpid()) + ".reg";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\"
            "F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3\\Log]\n"
            "\"Level\"=\"fatal\"\n",
            f);
        std::fclose(f);
    }
    setenv("HALYARD_REGISTRY", path.c_str(), 1);
}
