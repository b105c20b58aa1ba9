// The device side of every benchmark's transfers.
#pragma once

#include <string>

#include "Observers.h"

namespace bench {

using Oblinor::FILE_TYPE;

// Hands out the served file and takes uploads into the inbox; every other
// request is answered with 0.
class BenchObserver : public testsupport::AcceptingControllerObserver {
public:
    std::string servedPath;
    std::string receiveDirectory;
    int onGetDeviceFile(const std::string&, const std::string&, const std::string&, std::string& path,
                        FILE_TYPE&) override {
        path = servedPath;
        return 0;
    }
    int onReceiveDeviceFile(const std::string&, const std::string&, const std::string&, const std::string&,
                            const int&, std::string& directory) override {
        directory = receiveDirectory;
        return 0;
    }
};

}  // namespace bench
