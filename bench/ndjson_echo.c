/* Reference peer for bench/agent_health.sh: the least a newline-delimited
 * JSON server can do. Reads a line, writes one fixed reply of the same size
 * as the agent's health reply, flushes, repeats until end of input. */
#include <stdio.h>
#include <stdlib.h>

static const char kReply[] =
    "{\"id\":\"b\",\"type\":\"result\",\"result\":{\"name\":\"tovra\",\"version\":\"0.1.1\","
    "\"protocolVersion\":2,\"harness\":\"tovra-harness\"}}\n";

int main(void) {
  char* line = NULL;
  size_t cap = 0;
  while (getline(&line, &cap, stdin) > 0) {
    if (fputs(kReply, stdout) == EOF || fflush(stdout) == EOF) return 1;
  }
  free(line);
  return 0;
}
