/*
 * Marks this program as the client side for shared code.
 */
#include "ProgramSide.h"

const ProgramSide thisProgramSide = ProgramSide::Client;
