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
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

typedef void (*entry_fn)(void);

static entry_fn load_entry(const char* library) {
#ifdef _WIN32
  HMODULE module = LoadLibraryA(library);
  if (module == NULL) {
    fprintf(stderr, "multi_call_host: cannot load %s (error %lu)\n", library,
            (unsigned long)GetLastError());
    return NULL;
  }
  FARPROC proc = GetProcAddress(module, "main2_2");
  if (proc == NULL) {
    fprintf(stderr, "multi_call_host: %s does not export main2_2\n", library);
    return NULL;
  }
  /* FARPROC and the entry point are both plain function pointers. */
  entry_fn entry;
  memcpy(&entry, &proc, sizeof entry);
  return entry;
#else
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "multi_call_host: %s\n", dlerror());
    return NULL;
  }
  void* symbol = dlsym(handle, "main2_2");
  if (symbol == NULL) {
    fprintf(stderr, "multi_call_host: %s does not export main2_2\n", library);
    return NULL;
  }
  entry_fn entry;
  memcpy(&entry, &symbol, sizeof entry);
  return entry;
#endif
}

/* Copies a file byte for byte; returns 0 on success. */
static int copy_file(const char* from, const char* to) {
  FILE* in = fopen(from, "rb");
  if (in == NULL) return -1;
  FILE* out = fopen(to, "wb");
  if (out == NULL) {
    fclose(in);
    return -1;
  }
  char buffer[4096];
  size_t got;
  int failed = 0;
  while ((got = fread(buffer, 1, sizeof buffer, in)) > 0)
    if (fwrite(buffer, 1, got, out) != got) failed = 1;
  if (ferror(in)) failed = 1;
  fclose(in);
  if (fclose(out) != 0) failed = 1;
  return failed ? -1 : 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: multi_call_host LIBRARY TABLE...\n");
    return 2;
  }
  entry_fn main2_2 = load_entry(argv[1]);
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
