// SPDX-License-Identifier: MIT
// stub: filled by its branch
#pragma once
