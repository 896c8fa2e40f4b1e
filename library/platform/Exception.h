// The exception root of the library and the platform's exception classes. Every class can
// Clone() itself, so a queued notification can carry "the same class with the same message".
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "ErrorCode.h"
#include "qelExport.h"

namespace qel {

/// The root of every exception the library raises or reports. Message() is the text for people,
/// Code() the kind for programs (a qel::Errc of ErrorCategory()); SystemError(), VerifyResult()
/// and Path() add what the kind needs. Copies are independent; Clone() keeps the class.
class QEL_EXPORT Exception : public std::exception {
 public:
  /// A failure of kind Errc::Other with this message.
  explicit Exception(std::string message) : Exception(std::move(message), Errc::Other) {}
  /// A failure of kind `code` with this message.
  Exception(std::string message, Errc code) : message_(std::move(message)), code_(code) {}
  /// A failure of kind `code` about the file `path`.
  Exception(std::string message, Errc code, std::string path)
      : message_(std::move(message)), code_(code), path_(std::move(path)) {}
  /// The message, for std::exception handlers.
  const char* what() const noexcept override { return message_.c_str(); }
  /// The message, exactly as the library words it.
  const std::string& Message() const { return message_; }
  /// The kind of failure, for a program to switch on.
  std::error_code Code() const { return code_; }
  /// The errno value of a socket or file error, else 0.
  int SystemError() const { return systemError_; }
  /// OpenSSL's verify result (X509_V_ERR_*) of a refused peer certificate, else 0 (X509_V_OK).
  long VerifyResult() const { return verifyResult_; }
  /// The file a certificate, key, ticket key or log file error is about, else empty.
  const std::string& Path() const { return path_; }
  /// Set by the code that raises the exception.
  void SetSystemError(int value) { systemError_ = value; }
  /// Sets VerifyResult(); for the code that raises the exception.
  void SetVerifyResult(long value) { verifyResult_ = value; }
  /// Sets Path(); for the code that raises the exception.
  void SetPath(std::string value) { path_ = std::move(value); }
  /// The class name, as the exception's own class gives it ("EIdSocketError").
  virtual const char* ClassName() const { return "Exception"; }
  /// A copy of the same class with the same message, code and details.
  virtual std::unique_ptr<Exception> Clone() const { return std::make_unique<Exception>(*this); }

 private:
  std::string message_;
  Errc code_;
  int systemError_ = 0;
  long verifyResult_ = 0;
  std::string path_;
};

// Declares an exception class that derives from Base and clones to its own class.
#define QEL_DECLARE_EXCEPTION(Name, Base)                                                   \
  class QEL_EXPORT Name : public Base {                                                                \
   public:                                                                                  \
    using Base::Base;                                                                       \
    const char* ClassName() const override { return #Name; }                                \
    std::unique_ptr<::qel::Exception> Clone() const override {                              \
      return std::make_unique<Name>(*this);                                                 \
    }                                                                                       \
  }

QEL_DECLARE_EXCEPTION(EAbstractError, Exception);  ///< "Abstract Error"
QEL_DECLARE_EXCEPTION(EConvertError, Exception);   ///< "Cannot assign a %s to a %s"
QEL_DECLARE_EXCEPTION(EListError, Exception);      ///< list index and duplicate errors
QEL_DECLARE_EXCEPTION(EIdException, Exception);    ///< root of the network platform's errors
QEL_DECLARE_EXCEPTION(EIdMustUseOpenProxy, EIdException);
QEL_DECLARE_EXCEPTION(EIdOSSLCouldNotLoadSSLLibrary, EIdException);
QEL_DECLARE_EXCEPTION(EIdOSSLDataBindingError, EIdException);

/// A socket call failed: "Socket Error # <code>\r\n<system message>".
class QEL_EXPORT EIdSocketError : public EIdException {
 public:
  /// The failure of a socket call with errno `errorCode`; code Errc::Socket.
  EIdSocketError(int errorCode, const std::string& systemMessage);
  /// The errno value.
  int LastError() const { return errorCode_; }
  /// "EIdSocketError".
  const char* ClassName() const override { return "EIdSocketError"; }
  /// A copy of the same class.
  std::unique_ptr<Exception> Clone() const override { return std::make_unique<EIdSocketError>(*this); }

 private:
  int errorCode_;
};

/// A socket error about one destination: the network reported that a datagram sent to
/// PeerIP:PeerPort could not be delivered (for example ECONNREFUSED, port unreachable).
class QEL_EXPORT EIdPeerSocketError : public EIdSocketError {
 public:
  /// The report of errno `errorCode` about peerIP:peerPort, with the failed datagram's first bytes.
  EIdPeerSocketError(int errorCode, const std::string& systemMessage, std::string peerIP,
                     std::uint16_t peerPort, std::vector<std::uint8_t> failedHead = {});
  /// The destination the report is about.
  const std::string& PeerIP() const { return peerIP_; }
  /// Its port.
  std::uint16_t PeerPort() const { return peerPort_; }
  /// The first bytes of the datagram the report is about, when the report carried them.
  const std::vector<std::uint8_t>& FailedHead() const { return failedHead_; }
  /// "EIdPeerSocketError".
  const char* ClassName() const override { return "EIdPeerSocketError"; }
  /// A copy of the same class.
  std::unique_ptr<Exception> Clone() const override {
    return std::make_unique<EIdPeerSocketError>(*this);
  }

 private:
  std::string peerIP_;
  std::uint16_t peerPort_;
  std::vector<std::uint8_t> failedHead_;
};

/// The network reported that a datagram to PeerIP:PeerPort was longer than a link on its way
/// carries (ICMP "fragmentation needed" or "packet too big", errno EMSGSIZE): it was lost, and
/// the system has learnt the path's smaller MTU, which a DTLS handshake's resends then fit.
QEL_DECLARE_EXCEPTION(EIdPathMTUError, EIdPeerSocketError);

/// Throws EIdSocketError for errno value `errorCode` with the system's text for it.
[[noreturn]] QEL_EXPORT void RaiseSocketError(int errorCode);

/// Throws EIdPeerSocketError for errno value `errorCode`, naming the destination in the text too.
[[noreturn]] QEL_EXPORT void RaisePeerSocketError(int errorCode, const std::string& peerIP, std::uint16_t peerPort,
                                       std::vector<std::uint8_t> failedHead = {});

/// The exception in flight as a qel::Exception: ours are cloned, any other std::exception is
/// wrapped with its what(), anything else becomes "Unknown exception". Call inside a catch block.
QEL_EXPORT std::unique_ptr<Exception> CurrentException();

/// Abstract operations of classes that are instantiated throw this.
[[noreturn]] QEL_EXPORT void RaiseAbstractError();

}  // namespace qel
