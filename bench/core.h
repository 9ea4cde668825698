// The `core` scenario: our NATS client core (src/natslayer) against libnats
// on the same nats-server, publishing and subscribing, each client in a
// process of its own so that its CPU time is its own.
#pragma once

#include <string>

namespace bench {

struct CoreSettings {
  std::string nats;  // NATS URL
  int rounds = 5;
  double warmup = 0.4;  // seconds before each window
  double window = 1.0;  // seconds measured per run
};

// Runs every row, core and libnats alternated round by round (A B, B A,
// ...), and prints the table.
void CoreScenario(const CoreSettings& s);

// The hidden sub-command that runs one client of the scenario:
//   nb_bench --core-child ROLE ARGS...
// (argv[0] is ROLE). Started by CoreScenario with the shared counters on
// file descriptor 3. Returns the process's exit code.
int CoreChild(int argc, char** argv);

}  // namespace bench
