// servosim init [DIR]
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "commands.h"
#include "params/params.h"
#include "platform.h"

namespace servosim::cli {

// A damped 1 mm step response under the plain law; the same table as
// examples/step-response/IN_FM.txt.
const char kExampleTable[] =
    "servosim parameter table: a damped step response. Only the third cell (after the second tab) of lines 2 to 15 is read; all else is remarks.\r\n"
    "MODE\tcontrol law: 0 plain PD law, any other value offset mode\t0\r\n"
    "OFS\toffset width in offset mode (counts)\t0\tunused while MODE is 0\r\n"
    "KF\tforce per ampere of control current\t1000\twith MASS 1: 1000 mm/s^2 per A\r\n"
    "RES\tdisplacement per encoder count (mm/count)\t0.001\ta 1 um encoder\r\n"
    "MASS\tmoving mass (net force / MASS = acceleration, mm/s^2)\t1\r\n"
    "FR\tCoulomb friction force\t10\topposes the motion\r\n"
    "KP\tproportional gain (A/mm)\t4\tabout 10 Hz natural frequency\r\n"
    "KD\tderivative gain (A/(mm/s))\t0.06\tdamping ratio about 0.5\r\n"
    "I0\tconstant term of the control current (A)\t0\r\n"
    "Y0\tinitial displacement (mm)\t1\tstarts 1 mm from the target, count 0\r\n"
    "Y1\tinitial velocity (mm/s)\t0\r\n"
    "DT\tintegration step = control period (s)\t0.0005\ta 2 kHz loop\r\n"
    "NSTEP\tnumber of control periods\t600\t0.3 s\r\n"
    "NOUT\toutput interval: a row every NOUT periods\t2\t301 rows\r\n"
    "\r\n"
    "Lines after line 15 are never read. Numbers take a full stop as decimal point; MODE, NSTEP and NOUT take whole numbers.\r\n"
    "servosim check shows how each line is read, servosim run writes OUT_M.xls, servosim plot draws it.\r\n";

int init_command(const InitOptions& options) {
  namespace fs = std::filesystem;
  if (!options.dir.empty()) {
    std::error_code ec;
    fs::create_directories(options.dir, ec);
    if (ec) return fail(display(options.dir) + ": cannot create the folder: " + ec.message());
  }
  const fs::path table = options.dir / kParamFileName;
  const int error = create_new_file(table, kExampleTable);
  if (error == EEXIST) return fail(display(table) + ": already exists (init never writes over a table)");
  if (error != 0) return fail(display(table) + ": cannot create the parameter table: " + error_text(error));
  const std::string line = "wrote " + display(table) +
                           ": an example table, a damped 1 mm step response; servosim check and servosim run take it "
                           "from there\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace servosim::cli
