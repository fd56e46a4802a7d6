#pragma once

// Which of the two programs this process is. Each program defines the constant once (and so does each test
// program that uses the local-socket peer check); the code never guesses it from the running file's name.
enum class ProgramSide { Service, Client };

extern const ProgramSide thisProgramSide;
