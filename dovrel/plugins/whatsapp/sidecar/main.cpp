#include <string>
#include <vector>

#include "dovrel/plugins/whatsapp/sidecar/protocol.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return dovrel::plugins::whatsapp::sidecar::Run(args, 0, 1, 2);
}
