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

#ifndef _WIN32
#include <dirent.h>
#endif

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

/* Whether a temporary file of OUT_M.xls ("OUT_M.xls.<id>.tmp") is there. */
static int temporary_left(void) {
#ifdef _WIN32
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA("OUT_M.xls.*.tmp", &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  FindClose(search);
  return 1;
#else
  DIR* d = opendir(".");
  int left = 0;
  struct dirent* e;
  if (d == NULL) return 0;
  while ((e = readdir(d)) != NULL) {
    const size_t n = strlen(e->d_name);
    if (n > 14 && strncmp(e->d_name, "OUT_M.xls.", 10) == 0 && strcmp(e->d_name + n - 4, ".tmp") == 0) left = 1;
  }
  closedir(d);
  return left;
#endif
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
  check(!temporary_left(), "no temporary file is left");
  remove("IN_FM.txt");
  main2_2();
  check(!exists("OUT_M.xls"), "a call without IN_FM.txt removes the earlier OUT_M.xls");
  check(!temporary_left(), "no temporary file is left");

#ifdef _WIN32
  copy_file(argv[2], "IN_FM.txt");
  main2_2();
  HANDLE holder = CreateFileA("OUT_M.xls", GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  check(holder != INVALID_HANDLE_VALUE, "another program holds OUT_M.xls open");
  main2_2();
  DWORD held_size = GetFileSize(holder, NULL);
  check((long)held_size == size, "a call while it is held changes nothing");
  check(!temporary_left(), "no temporary file is left");
  remove("IN_FM.txt");
  main2_2();
  check((long)GetFileSize(holder, NULL) == size, "nor does a call without IN_FM.txt");
  CloseHandle(holder);
  check(size_of("OUT_M.xls") == size, "the held table is still there when let go");
  copy_file(argv[2], "IN_FM.txt");
  main2_2();
  check(size_of("OUT_M.xls") == size && !temporary_left(), "once let go, a call replaces it");

  /* A temporary file that a killed writer left goes at the next call; one
   * that a live writer holds (and locks, as the library's writers do)
   * stays. */
  {
    FILE* left = fopen("OUT_M.xls.1-0.tmp", "wb");
    fputs("left by a killed call", left);
    fclose(left);
    HANDLE live = CreateFileA("OUT_M.xls.2-0.tmp", GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.OffsetHigh = 0x7FFFFFFF;
    check(live != INVALID_HANDLE_VALUE &&
              LockFileEx(live, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at),
          "a live writer holds its temporary file, locked");
    main2_2();
    check(size_of("OUT_M.xls") == size, "a call beside it writes its own table");
    check(!exists("OUT_M.xls.1-0.tmp"), "and removes what a killed call left");
    check(exists("OUT_M.xls.2-0.tmp"), "but not the live writer's file");
    CloseHandle(live);
    main2_2();
    check(!temporary_left(), "once the writer is gone, the next call removes its file too");
  }
#endif
  return failures;
}
