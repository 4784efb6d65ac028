; A DOS node for the tests: reads SCRIPT.TXT from its own directory (the one it was started
; from, which the emulator mounts read-only), runs its commands one a line, and writes one
; line of result for each to the file its first command names, as it goes.  A script batches
; many opens and locks into one emulator run.
;
;   output PATH             creates PATH for the results (no line of its own)
;   open H MODE PATH        INT 21h 3Dh with AL = MODE (decimal, or 0x.. hex) into slot H (0-9)
;   create H PATH           3Ch, a new empty file
;   close H                 3Eh; a slot whose open failed closes as "ok -"
;   lock H OFF LEN          5Ch 00h          unlock H OFF LEN   5Ch 01h
;   lockwait H OFF LEN      5Ch 00h again at once until granted: "ok <attempts>"
;   read H OFF LEN          42h then 3Fh (LEN <= 512): "ok <count> <first bytes in hex>"
;   write H OFF LEN BYTE    42h then 40h of LEN copies of BYTE: "ok <count>"
;   bump H LOFF LLEN FOFF SIZE N   N times: lockwait LOFF LLEN, add 1 to the SIZE-byte (2 or
;                           4) little-endian field at FOFF, unlock: "ok <lock attempts>"
;   delete PATH             41h                            rename PATH NEWPATH   56h
;   signal PATH             makes an empty file            wait PATH   until PATH opens
;   cd PATH                 0Eh to PATH's drive (when it names one), then 3Bh, as a batch's CD
;   unix ARGS...            runs dosemu2's UNIX command (unix.com on the drive the environment's
;                           DOSEMUDRV names) with the rest of the line as its command tail, as a
;                           batch line "UNIX ARGS..." does: "ok <its exit code>"
;   exit                    leaves the emulator
; A failed call answers "e<AX in hex>"; a wait gives up after a minute ("timeout").  The
; emulator is left with INT E6h, AX = FFFFh: exit status 0 after the script, 1 when the
; script or the results' file cannot be opened (the console says which).
        cpu 386
        org 100h

start:  cld
        mov sp, stack_top
        ; Only what we use stays ours, so that a program we run has the rest.
        mov ah, 4Ah
        mov bx, 1000h                ; the 64 KiB of our segment
        int 21h
        mov cx, 10
        mov di, handles
        mov ax, 0FFFFh
        rep stosw
        ; Our own path follows the environment's double NUL and a count word.
        push ds
        mov es, [2Ch]
        xor di, di
.env:   cmp word [es:di], 0
        je .found
        inc di
        jmp .env
.found: lea si, [di + 4]
        pop ds
        push ds
        push es
        pop ds
        pop es                      ; ds = environment, es = ours
        mov di, script_name
        xor bx, bx                  ; after the last backslash
.copy:  lodsb
        stosb
        cmp al, '\'
        jne .notsep
        mov bx, di
.notsep: or al, al
        jnz .copy
        push es
        pop ds
        mov di, bx
        push di
        mov si, s_script
        call strcpy
        pop di
        mov ax, 3D00h
        mov dx, script_name
        int 21h
        mov si, script_name
        jc fatal
        mov bx, ax
        mov ah, 3Fh
        mov cx, script_end - script - 1
        mov dx, script
        int 21h
        jc fatal
        mov si, ax
        mov byte [script + si], 0
        mov ah, 3Eh
        int 21h
        mov word [result], 0FFFFh
        mov word [pos], script

next:   call word_token             ; the command in `token`
        jc leave
        mov si, commands
.try:   lodsw
        or ax, ax
        jz bad
        mov di, ax
        lodsw
        mov bx, ax
        push si
        mov si, token
        call streq
        pop si
        jne .try
        mov di, line
        jmp bx

bad:    mov di, line
        mov al, '?'
        stosb
        call emit
leave:  mov bx, [result]
        mov ah, 3Eh
        int 21h
        xor bx, bx
        jmp quit
; Tells the console which file failed (SI), then leaves.
fatal:  mov dx, s_fatal
        mov ah, 9
        int 21h
.name:  lodsb
        or al, al
        jz .end
        mov dl, al
        mov ah, 2
        int 21h
.end:   mov bx, 1
; The emulator's exit status is BX.
quit:   mov ax, 0FFFFh
        int 0E6h
        mov ax, 4C01h
        int 21h

; --- the commands: each enters with DI = line and ends in `done`

c_open: call slot
        call number
        push ax
        call word_token
        pop ax
        mov ah, 3Dh
        mov dx, token
        int 21h
        jmp store

c_create: call slot
        call word_token
        mov ah, 3Ch
        xor cx, cx
        mov dx, token
        int 21h
store:  jc error
        mov bx, [slot_at]
        mov [bx], ax
        jmp ok

c_close: call slot
        mov bx, [slot_at]
        cmp word [bx], 0FFFFh
        jne .real
        call put_ok
        mov al, ' '
        stosb
        mov al, '-'
        stosb
        jmp done
.real:  push bx
        mov bx, [bx]
        mov ah, 3Eh
        int 21h
        pop bx
        jc error
        mov word [bx], 0FFFFh
        jmp ok

c_lock: mov byte [lock_op], 0
        jmp lock_common
c_unlock: mov byte [lock_op], 1
lock_common:
        call slot
        call region
        call do_lock
        jc error
        jmp ok

c_lockwait: call slot
        call region
        call lock_wait
        jc error_or_timeout
        call put_ok
        mov al, ' '
        stosb
        mov eax, [attempts]
        call put_dec
        jmp done

c_read: call slot
        call region
        call seek
        jc error
        mov cx, [length]
        mov ah, 3Fh
        mov dx, data
        int 21h
        jc error
        mov cx, ax
        call put_ok_count
        mov al, ' '
        stosb
        cmp cx, 16
        jbe .few
        mov cx, 16
.few:   mov si, data
        or cx, cx
        jz done
.hex:   lodsb
        call put_hex8
        loop .hex
        jmp done

c_write: call slot
        call region
        call number
        push di
        mov di, data
        mov cx, [length]
        rep stosb
        pop di
        call seek
        jc error
        mov cx, [length]
        mov ah, 40h
        mov dx, data
        int 21h
        jc error
        call put_ok_count
        jmp done

c_bump: call slot
        call region
        call number
        mov [field], eax
        call number
        mov [size], ax
        call number
        mov [rounds], eax
        mov dword [total], 0
.round: cmp dword [rounds], 0
        je .ended
        call lock_wait
        jc error_or_timeout
        mov eax, [attempts]
        add [total], eax
        push dword [offset]
        mov eax, [field]
        mov [offset], eax
        call seek
        jc .fail
        mov dword [data], 0
        mov cx, [size]
        mov ah, 3Fh
        mov dx, data
        int 21h
        jc .fail
        inc dword [data]
        call seek
        jc .fail
        mov cx, [size]
        mov ah, 40h
        mov dx, data
        int 21h
        jc .fail
        pop dword [offset]
        mov byte [lock_op], 1
        call do_lock
        jc error
        dec dword [rounds]
        jmp .round
.fail:  pop dword [offset]
        jmp error
.ended: call put_ok
        mov al, ' '
        stosb
        mov eax, [total]
        call put_dec
        jmp done

c_signal: call word_token
        mov ah, 3Ch
        xor cx, cx
        mov dx, token
        int 21h
        jc error
        mov bx, ax
        mov ah, 3Eh
        int 21h
        jmp ok

c_wait: call word_token
        call start_clock
.again: mov ax, 3D00h
        mov dx, token
        int 21h
        jnc .there
        call expired
        jnc .again
        jmp timeout
.there: mov bx, ax
        mov ah, 3Eh
        int 21h
        jmp ok

c_delete: call word_token
        mov ah, 41h
        mov dx, token
        int 21h
        jc error
        jmp ok

c_rename: call word_token
        mov si, token
        push di
        mov di, token2
        call strcpy
        call word_token
        pop bx                      ; the line
        mov di, token
        mov dx, token2
        mov ah, 56h
        int 21h                     ; DS:DX the old name, ES:DI the new
        jc .failed
        mov di, bx
        jmp ok
.failed: mov di, bx
        jmp error

c_exit: jmp leave

c_cd:   call word_token
        cmp byte [token + 1], ':'
        jne .dir
        mov dl, [token]
        or dl, 20h
        sub dl, 'a'
        mov ah, 0Eh
        int 21h
.dir:   mov ah, 3Bh
        mov dx, token
        int 21h
        jc error
        jmp ok

c_unix: push di
        ; The command tail: the rest of the line, after a space, ended by CR.
        mov si, [pos]
.blank: lodsb
        cmp al, ' '
        je .blank
        dec si
        mov di, tail + 1
        mov al, ' '
        stosb
.tail:  lodsb
        or al, al
        jz .ended
        cmp al, 13
        je .ended
        cmp al, 10
        je .ended
        stosb
        jmp .tail
.ended: dec si
        mov [pos], si
        mov cx, di
        sub cx, tail + 1
        mov [tail], cl
        mov al, 13
        stosb
        ; The drive of dosemu2's commands, from DOSEMUDRV=X in our environment.
        mov es, [2Ch]
        xor di, di
.var:   cmp byte [es:di], 0
        je .nodrv
        mov si, s_dosemudrv
        mov cx, s_dosemudrv_end - s_dosemudrv
        push di
        repe cmpsb
        je .found
        pop di
.skip:  inc di
        cmp byte [es:di - 1], 0
        jne .skip
        jmp .var
.found: pop ax
        mov al, [es:di]
        push ds
        pop es
        mov [unix_path], al
        mov word [exec_block], 0
        mov word [exec_block + 2], tail
        mov [exec_block + 4], ds
        mov word [exec_block + 6], 5Ch
        mov [exec_block + 8], ds
        mov word [exec_block + 10], 6Ch
        mov [exec_block + 12], ds
        mov [saved_sp], sp
        mov ax, 4B00h
        mov dx, unix_path
        mov bx, exec_block
        int 21h
        ; DOS keeps no register across the program but CS:IP.
        cli
        mov bx, cs
        mov ss, bx
        mov sp, [cs:saved_sp]
        sti
        mov ds, bx
        mov es, bx
        pop di
        jc error
        mov ah, 4Dh
        int 21h
        push ax
        call put_ok
        mov al, ' '
        stosb
        pop ax
        movzx eax, al
        call put_dec
        jmp done
.nodrv: push ds
        pop es
        pop di
        mov si, s_nodrv
        call put_str
        jmp done

c_output: call word_token
        mov ah, 3Ch
        xor cx, cx
        mov dx, token
        int 21h
        mov si, token
        jc fatal
        mov [result], ax
        jmp next

error_or_timeout:
        or ax, ax
        jz timeout
error:  push ax
        mov al, 'e'
        stosb
        pop ax
        push ax
        mov al, ah
        call put_hex8
        pop ax
        call put_hex8
        jmp done
timeout: mov si, s_timeout
        call put_str
        jmp done
ok:     call put_ok
done:   call emit
        jmp next

; --- helpers

; Slot H: [slot_at] = its word, BX = the handle.
slot:   call number
        cmp ax, 9
        jbe .in
        xor ax, ax
.in:    add ax, ax
        add ax, handles
        mov [slot_at], ax
        ret

region: call number
        mov [offset], eax
        call number
        mov [length], eax
        ret

handle: mov bx, [slot_at]
        mov bx, [bx]
        ret

; 5Ch with [lock_op] on [offset]/[length]: CF and AX as DOS answers.
do_lock: call handle
        mov ah, 5Ch
        mov al, [lock_op]
        mov cx, [offset + 2]
        mov dx, [offset]
        mov si, [length + 2]
        push di
        mov di, [length]
        int 21h
        pop di
        ret

; Locks until granted, [attempts] counting the calls; CF with AX = 0 after a minute, or with
; DOS's error for anything but a lock held elsewhere.
lock_wait:
        mov dword [attempts], 0
        call start_clock
.again: inc dword [attempts]
        mov byte [lock_op], 0
        call do_lock
        jnc .done
        cmp ax, 21h
        je .held
        cmp ax, 20h
        je .held
        stc
        ret
.held:  call expired
        jnc .again
        xor ax, ax
        stc
.done:  ret

seek:   call handle
        mov ax, 4200h
        mov cx, [offset + 2]
        mov dx, [offset]
        int 21h
        ret

start_clock:
        push cx
        push dx
        xor ah, ah
        int 1Ah
        mov [clock], dx
        pop dx
        pop cx
        ret

; CF when a minute (1092 ticks) has gone since start_clock.
expired: push cx
        push dx
        xor ah, ah
        int 1Ah
        sub dx, [clock]
        cmp dx, 1092
        cmc
        pop dx
        pop cx
        ret

; "ok N", N the bytes a read or write moved (AX).
put_ok_count: push ax
        call put_ok
        mov al, ' '
        stosb
        pop ax
        movzx eax, ax
        jmp put_dec

put_ok: mov al, 'o'
        stosb
        mov al, 'k'
        stosb
        ret

put_str: lodsb
        or al, al
        jz .end
        stosb
        jmp put_str
.end:   ret

put_hex8: push ax
        shr al, 4
        call .digit
        pop ax
        and al, 0Fh
.digit: and al, 0Fh
        add al, '0'
        cmp al, '9'
        jbe .put
        add al, 'A' - '9' - 1
.put:   stosb
        ret

put_dec: push ebx
        push edx
        push cx
        mov ebx, 10
        xor cx, cx
.div:   xor edx, edx
        div ebx
        push dx
        inc cx
        or eax, eax
        jnz .div
.out:   pop ax
        add al, '0'
        stosb
        loop .out
        pop cx
        pop edx
        pop ebx
        ret

; Writes `line` up to DI, with CR LF, to the result file.
emit:   mov al, 13
        stosb
        mov al, 10
        stosb
        mov cx, di
        sub cx, line
        mov bx, [result]
        mov ah, 40h
        mov dx, line
        int 21h
        ret

; The next word of the script into `token` (NUL-ended); CF at the end of the script.  A
; command is the first word after a line break or the start.
word_token:
        push di
        mov si, [pos]
.skip:  lodsb
        or al, al
        jz .end
        cmp al, ' '
        jbe .skip
        mov di, token
.copy:  stosb
        lodsb
        cmp al, ' '
        ja .copy
        dec si
        mov byte [di], 0
        mov [pos], si
        pop di
        clc
        ret
.end:   dec si
        mov [pos], si
        mov byte [token], 0
        pop di
        stc
        ret

; The next word as a number: decimal, or hex after 0x.
number: push di
        call word_token
        pop di
        push ebx
        push si
        mov si, token
        xor eax, eax
        xor ebx, ebx
        cmp word [si], '0x'
        jne .dec
.hx:    ; 0x...
        add si, 2
.hxd:   mov bl, [si]
        inc si
        or bl, 20h
        sub bl, '0'
        jb .end
        cmp bl, 9
        jbe .hxadd
        sub bl, 'a' - '0' - 10
        cmp bl, 10
        jb .end
        cmp bl, 15
        ja .end
.hxadd: shl eax, 4
        add eax, ebx
        jmp .hxd
.dec:   mov bl, [si]
        inc si
        sub bl, '0'
        jb .end
        cmp bl, 9
        ja .end
        imul eax, eax, 10
        add eax, ebx
        jmp .dec
.end:   pop si
        pop ebx
        ret

; Copies the NUL-ended string at SI to DI, NUL included.
strcpy: lodsb
        stosb
        or al, al
        jnz strcpy
        ret

; ZF when the NUL-ended strings at SI and DI are equal.
streq:  lodsb
        mov ah, [di]
        inc di
        cmp al, ah
        jne .end
        or al, al
        jnz streq
.end:   ret

commands:
        dw n_open, c_open, n_create, c_create, n_close, c_close, n_lock, c_lock
        dw n_unlock, c_unlock, n_lockwait, c_lockwait, n_read, c_read, n_write, c_write
        dw n_bump, c_bump, n_signal, c_signal, n_wait, c_wait, n_exit, c_exit
        dw n_output, c_output, n_delete, c_delete, n_rename, c_rename, n_cd, c_cd
        dw n_unix, c_unix, 0
n_open db 'open', 0
n_create db 'create', 0
n_close db 'close', 0
n_lock db 'lock', 0
n_unlock db 'unlock', 0
n_lockwait db 'lockwait', 0
n_read db 'read', 0
n_write db 'write', 0
n_bump db 'bump', 0
n_signal db 'signal', 0
n_wait db 'wait', 0
n_exit db 'exit', 0
n_output db 'output', 0
n_delete db 'delete', 0
n_rename db 'rename', 0
n_cd db 'cd', 0
n_unix db 'unix', 0
s_dosemudrv db 'DOSEMUDRV='
s_dosemudrv_end:
s_nodrv db 'no DOSEMUDRV', 0
unix_path db '?:\DOSEMU\UNIX.COM', 0
s_script db 'SCRIPT.TXT', 0
s_timeout db 'timeout', 0
s_fatal db 'node: cannot open $'

section .bss
handles resw 10
slot_at resw 1
result  resw 1
pos     resw 1
clock   resw 1
lock_op resb 1
saved_sp resw 1
exec_block resw 7
tail    resb 130
        alignb 4
offset  resd 1
length  resd 1
field   resd 1
size    resw 1
        alignb 4
rounds  resd 1
total   resd 1
attempts resd 1
script_name resb 128
token   resb 128
token2  resb 128
line    resb 256
data    resb 520
script  resb 32768
script_end:
        resb 512
stack_top:
