// Copying through the library's part streams.
#pragma once

#include <opc/interfaces/PhysicalPackage.h>

#include <cstdint>
#include <functional>
#include <string>

namespace opcdir {

// Bytes left in the stream, reading it to its end and closing it. The
// interface cannot tell a read error from the end of the data: reopen asks
// the part for its stream again, which throws where the read failed.
std::uint64_t countBytes(opc::interfaces::IPhysicalInputStream& in,
                         const std::function<opc::interfaces::IPhysicalInputStream*()>& reopen);

// Hands the rest of the stream to sink, then closes it; throws as reopen
// does where a read failed, after sink had what was read before.
void readAll(opc::interfaces::IPhysicalInputStream& in, const std::function<void(const char*, std::size_t)>& sink,
             const std::function<opc::interfaces::IPhysicalInputStream*()>& reopen);

// Writes everything, then checks that the stream took it; part is the name.
// The stream of the interface keeps no reason: where the write failed,
// whyFailed (given) throws the package's own account of it (its commit
// refuses the part, saying what the write got); else, or if it does not
// throw, the failure says only that the data could not be written.
void writeAll(opc::interfaces::IPhysicalOutputStream& out, const char* data, std::size_t size,
              const std::string& subject, const std::string& part,
              const std::function<void()>& whyFailed = std::function<void()>());

}  // namespace opcdir
