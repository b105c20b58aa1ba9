// An application that uses the installed library.
#include <Oblinor/Oblinor.h>

#include <iostream>

int main() {
    std::string version;
    Oblinor::Engine::instance()->getVersion(version);
    std::cout << "version " << version << "\n";
    return version.empty() ? 1 : 0;
}
