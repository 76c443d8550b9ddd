// cryptopeer connects to the given address, reads one encrypted stream until
// the other side half-closes, and sends the decrypted bytes back encrypted
// under its own IV. It stands in for the far end of an encrypted tunnel.
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"crypto/sha1"
	"fmt"
	"io"
	"net"
	"os"
	"time"

	"golang.org/x/crypto/pbkdf2"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, "cryptopeer:", err)
	os.Exit(1)
}

func main() {
	if len(os.Args) != 3 {
		fail(fmt.Errorf("usage: cryptopeer ADDR TOKEN"))
	}
	key := pbkdf2.Key([]byte(os.Args[2]), []byte("zqv"), 64, aes.BlockSize, sha1.New)
	block, err := aes.NewCipher(key)
	if err != nil {
		fail(err)
	}
	conn, err := net.DialTimeout("tcp", os.Args[1], 5*time.Second)
	if err != nil {
		fail(err)
	}
	defer conn.Close()
	conn.SetDeadline(time.Now().Add(20 * time.Second))

	iv := make([]byte, aes.BlockSize)
	if _, err := io.ReadFull(conn, iv); err != nil {
		fail(err)
	}
	data, err := io.ReadAll(cipher.StreamReader{S: cipher.NewCFBDecrypter(block, iv), R: conn})
	if err != nil {
		fail(err)
	}

	out := make([]byte, aes.BlockSize)
	if _, err := rand.Read(out); err != nil {
		fail(err)
	}
	if _, err := conn.Write(out); err != nil {
		fail(err)
	}
	w := cipher.StreamWriter{S: cipher.NewCFBEncrypter(block, out), W: conn}
	if _, err := w.Write(data); err != nil {
		fail(err)
	}
}
