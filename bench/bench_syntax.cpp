// Times the C++ parser alone (no Python, no lark view): reads one expression per line on
// stdin and prints, per line, the best mean time of one parse in microseconds.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "syntax/parser.h"

int main() {
  using Clock = std::chrono::steady_clock;
  std::string line;
  while (std::getline(std::cin, line)) {
    double best = 1e300;
    size_t nodes = 0;
    for (int round = 0; round < 7; ++round) {
      constexpr int kParses = 2000;
      auto start = Clock::now();
      for (int i = 0; i < kParses; ++i) {
        qx::syntax::Tree tree;
        qx::syntax::SyntaxError error;
        if (!qx::syntax::parse(line, tree, error)) {
          std::fprintf(stderr, "does not parse: %s\n", line.c_str());
          return 1;
        }
        nodes = tree.size();
      }
      std::chrono::duration<double, std::micro> took = Clock::now() - start;
      if (took.count() / kParses < best) best = took.count() / kParses;
    }
    std::printf("%.3f %zu\n", best, nodes);
  }
  return 0;
}
