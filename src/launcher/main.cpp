// Install: reinstalls the product package from the folder it is started in
// (run it as root). No arguments; exit code 0 when every step succeeded.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/Install.h"

int main() {
  std::string folder(4096, '\0');
  if (::getcwd(folder.data(), folder.size()) == nullptr) {
    std::fprintf(stderr, "Install: cannot read the current folder: %s\n", std::strerror(errno));
    return 1;
  }
  folder.resize(std::strlen(folder.c_str()));
  return launcher::RunInstall(folder);
}
