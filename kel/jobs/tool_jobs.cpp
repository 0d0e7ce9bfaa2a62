// kel_write_tool_jobs: jobs of several tools as a machine takes them, one G-code program with
// its tool changes, or one RML file for each tool.
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "kel/jobs/measure.h"
#include "kel/kel.h"

std::string kel_tool_job_file(const std::string &output, const std::string &name) {
  const size_t slash = output.find_last_of('/');
  const size_t dot = output.find_last_of('.');
  // A dot that starts the file's name ("folder/.rml") is no extension's.
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  // A dot inside a folder's name lies before base and does not count: for "out.d/part" the dot is
  // at 3 and base is 6, so "rough" gives "out.d/part-rough".
  const bool extension = dot != std::string::npos && dot > base;
  if (!extension) return output + "-" + name;
  return output.substr(0, dot) + "-" + name + output.substr(dot);
}

std::vector<std::string> kel_write_tool_jobs(const kel_tool_job *jobs, size_t count, const std::string &output,
                                             const kel_machine *m, double speed, int direction, double z_up) {
  if (count == 0) kel_refuse("no tool's job to write to " + output);
  if (m->gcode()) {
    // The entries borrow the text of jobs through c_str, so jobs must stay unchanged until the
    // writer returns.
    std::vector<kel_gcode_tool> tools;
    for (size_t k = 0; k < count; ++k)
      tools.push_back({jobs[k].v, jobs[k].number, jobs[k].tool.c_str(), jobs[k].setup.c_str()});
    // One settings record, made from the first job's path, serves the whole program; the refusal
    // of a zero count above keeps jobs[0] valid.
    const kel_gcode_settings settings = kel::gcode_settings(*m, speed, z_up, jobs[0].v);
    kel_write_gcode_tools(tools.data(), count, output.c_str(), &settings, direction, m->tool_changer);
    return {output};
  }
  std::vector<std::string> files;
  if (count == 1) {
    files.push_back(output);
  } else {
    // Without this, "-" and "rough" would make a file called "--rough"; a single job skips the
    // check and passes "-" on.
    if (output == "-")
      kel_refuse("the " + m->name + " takes one file for each of the " + std::to_string(count) +
                 " tools: name an output file, not -");
    std::set<std::string> names;
    for (size_t k = 0; k < count; ++k) {
      // A repeated name would send two jobs to one file, the later replacing the earlier.
      if (jobs[k].name.empty() || !names.insert(jobs[k].name).second)
        kel_refuse("the jobs of several tools need names of their own, not \"" + jobs[k].name + "\"");
      files.push_back(kel_tool_job_file(output, jobs[k].name));
    }
  }
  // Every name has passed by now, so a bad one is refused before any file is written.
  for (size_t k = 0; k < count; ++k)
    kel_write_rml_mapped(jobs[k].v, files[k].c_str(), float(speed), direction, float(z_up), m->units, "kel: oops -- ",
                         kel_rows_true);
  return files;
}
