#include <iostream>

#include "tools/wa_node.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orvane::tools::RunWaNode(args, std::cin, std::cout, std::cerr);
}
