/* The least an op runner can do: read the OpSpec from standard input to its
 * end, answer one fixed result between the protocol's markers and exit 0.
 * Plain C on the C library alone, so that starting it costs as little as
 * starting any native program. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
  static const char result[] = "*|*BEGIN*|*{\"ok\":true}*|*END*|*\n";
  char buffer[4096];
  ssize_t n;
  while ((n = read(0, buffer, sizeof buffer)) > 0) {
  }
  if (n < 0) return 1;
  if (write(1, result, sizeof result - 1) != (ssize_t)(sizeof result - 1)) return 1;
  return 0;
}
