/* A host that loads the library once and calls main2_2 several times in one
 * process, so that the state carried from one call to the next (the last
 * control current) shows in the results.
 *
 *   multi_call_host LIBRARY TABLE...
 *
 * For the k-th TABLE (k from 1) it copies TABLE to IN_FM.txt in the current
 * folder, calls main2_2 and renames OUT_M.xls to OUT_M.k.xls. Exit status 0
 * when every call left a results table, 1 otherwise, 2 on a usage or load
 * error. The same source builds on Linux (dlopen) and Windows (LoadLibrary).
 */
#include "host_common.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: multi_call_host LIBRARY TABLE...\n");
    return 2;
  }
  entry_fn main2_2 = load_entry("multi_call_host", argv[1]);
  if (main2_2 == NULL) return 2;

  int missing = 0;
  for (int k = 1; k + 1 < argc; ++k) {
    if (copy_file(argv[k + 1], "IN_FM.txt") != 0) {
      fprintf(stderr, "multi_call_host: cannot copy %s to IN_FM.txt\n", argv[k + 1]);
      return 2;
    }
    remove("OUT_M.xls");
    main2_2();
    char name[32];
    snprintf(name, sizeof name, "OUT_M.%d.xls", k);
    remove(name);
    if (rename("OUT_M.xls", name) != 0) {
      fprintf(stderr, "multi_call_host: call %d left no OUT_M.xls\n", k);
      missing = 1;
    }
  }
  return missing;
}
