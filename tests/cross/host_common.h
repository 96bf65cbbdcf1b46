/* What the test hosts share: loading the library and finding main2_2
 * (dlopen on Linux, LoadLibrary on Windows), and copying a file. */
#ifndef SERVOSIM_HOST_COMMON_H
#define SERVOSIM_HOST_COMMON_H

#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

typedef void (*entry_fn)(void);

/* Loads LIBRARY and looks up main2_2; NULL, after a message, when it cannot. */
static entry_fn load_entry(const char* host_name, const char* library) {
#ifdef _WIN32
  HMODULE module = LoadLibraryA(library);
  if (module == NULL) {
    fprintf(stderr, "%s: cannot load %s (error %lu)\n", host_name, library,
            (unsigned long)GetLastError());
    return NULL;
  }
  FARPROC proc = GetProcAddress(module, "main2_2");
  if (proc == NULL) {
    fprintf(stderr, "%s: %s does not export main2_2\n", host_name, library);
    return NULL;
  }
  /* FARPROC and the entry point are both plain function pointers. */
  entry_fn entry;
  memcpy(&entry, &proc, sizeof entry);
  return entry;
#else
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "%s: %s\n", host_name, dlerror());
    return NULL;
  }
  void* symbol = dlsym(handle, "main2_2");
  if (symbol == NULL) {
    fprintf(stderr, "%s: %s does not export main2_2\n", host_name, library);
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

#endif
