/* servosim: fixed-step simulation of a single-axis position loop.
 *
 * main2_2() reads the parameter table "IN_FM.txt" from the current working
 * directory, runs the simulation and writes the results table "OUT_M.xls"
 * to the same directory. It takes no arguments, returns nothing and prints
 * nothing: the results table is its only product. Calls must not overlap
 * within one process.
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
