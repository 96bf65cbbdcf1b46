/* servosim: fixed-step simulation of a single-axis position loop.
 *
 * main2_2() reads the parameter table "IN_FM.txt" from the current working
 * directory, runs the simulation and writes the results table "OUT_M.xls"
 * to the same directory. It takes no arguments, returns nothing and prints
 * nothing: the results table is its only product. Calls must not overlap
 * within one process.
 *
 * Calls in other processes may work in the same folder at the same time:
 * each call writes its table into a file of its own (on Linux an unnamed
 * one; elsewhere "OUT_M.xls.<process>-<n>.tmp", locked while written)
 * that takes the name "OUT_M.xls" only when complete, so that "OUT_M.xls"
 * is always some call's complete table or absent. A call first removes the "OUT_M.xls" of
 * an earlier call; a table found after a call returns is therefore that
 * call's (unless a call beside it has written one since), and a call that
 * fails leaves none. A temporary file left by a killed call is removed by
 * the next call in the folder, never one that a live call holds.
 * The table is not flushed to the disk: after a power cut it may be absent
 * or cut short (its last line without its line end).
 */
#ifndef SERVOSIM_H
#define SERVOSIM_H

#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(SERVOSIM_BUILDING_LIBRARY)
#    define SERVOSIM_API __declspec(dllexport)
#  else
#    define SERVOSIM_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define SERVOSIM_API __attribute__((visibility("default")))
#else
#  define SERVOSIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

SERVOSIM_API void main2_2(void);

#ifdef __cplusplus
}
#endif

#endif /* SERVOSIM_H */
