/* A host that checks what it finds after each call: OUT_M.xls is that
 * call's complete table or absent, never an earlier call's, and no
 * temporary file stays behind.
 *
 *   results_rule_host LIBRARY TABLE
 *
 * In the current folder, which it empties of IN_FM.txt and OUT_M.xls
 * first: a call with TABLE as IN_FM.txt writes OUT_M.xls; a second call
 * replaces it; a call without IN_FM.txt removes it. On Windows also: a
 * results table held open by another program (share mode none, as Excel
 * holds a workbook) makes the call change nothing, and a call after the
 * holder lets go succeeds. One line per check; exit status 0 when all hold,
 * 1 otherwise, 2 on a usage or load error.
 */
#include "host_common.h"

static int failures = 0;

static void check(int ok, const char* what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) failures = 1;
}

static int exists(const char* name) {
  FILE* f = fopen(name, "rb");
  if (f == NULL) return 0;
  fclose(f);
  return 1;
}

/* The size of a file, -1 when it cannot be opened. */
static long size_of(const char* name) {
  FILE* f = fopen(name, "rb");
  if (f == NULL) return -1;
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fclose(f);
  return size;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: results_rule_host LIBRARY TABLE\n");
    return 2;
  }
  entry_fn main2_2 = load_entry("results_rule_host", argv[1]);
  if (main2_2 == NULL) return 2;
  remove("IN_FM.txt");
  remove("OUT_M.xls");
  if (copy_file(argv[2], "IN_FM.txt") != 0) {
    fprintf(stderr, "results_rule_host: cannot copy %s to IN_FM.txt\n", argv[2]);
    return 2;
  }

  main2_2();
  const long size = size_of("OUT_M.xls");
  check(size > 0, "a call writes OUT_M.xls");
  main2_2();
  check(size_of("OUT_M.xls") == size, "a second call replaces it with a table of the same size");
  check(!exists("OUT_M.xls.tmp"), "no temporary file is left");
  remove("IN_FM.txt");
  main2_2();
  check(!exists("OUT_M.xls"), "a call without IN_FM.txt removes the earlier OUT_M.xls");
  check(!exists("OUT_M.xls.tmp"), "no temporary file is left");

#ifdef _WIN32
  copy_file(argv[2], "IN_FM.txt");
  main2_2();
  HANDLE holder = CreateFileA("OUT_M.xls", GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  check(holder != INVALID_HANDLE_VALUE, "another program holds OUT_M.xls open");
  main2_2();
  DWORD held_size = GetFileSize(holder, NULL);
  check((long)held_size == size, "a call while it is held changes nothing");
  check(!exists("OUT_M.xls.tmp"), "no temporary file is left");
  remove("IN_FM.txt");
  main2_2();
  check((long)GetFileSize(holder, NULL) == size, "nor does a call without IN_FM.txt");
  CloseHandle(holder);
  check(size_of("OUT_M.xls") == size, "the held table is still there when let go");
  copy_file(argv[2], "IN_FM.txt");
  main2_2();
  check(size_of("OUT_M.xls") == size && !exists("OUT_M.xls.tmp"), "once let go, a call replaces it");
#endif
  return failures;
}
