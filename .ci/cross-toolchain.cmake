# SPDX-License-Identifier: MIT
# A cross build for this very machine: the target is named, so cmake treats
# it as foreign and runs nothing it builds.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER g++)
