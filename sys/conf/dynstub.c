/* Empty: its presence makes the kernel link emit a dynamic symbol table. */
